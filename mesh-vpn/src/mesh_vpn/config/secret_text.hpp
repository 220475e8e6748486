// A password held in memory (the gateway password, a Home access password):
// its bytes are overwritten with zeros when the text is released or
// replaced, so a freed buffer does not keep the secret.
#pragma once

#include <string>
#include <string_view>

namespace korvane::mesh_vpn::config {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    void clear() { wipe(); }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

private:
    void wipe() noexcept;

    std::string text_;
};

}  // namespace korvane::mesh_vpn::config
