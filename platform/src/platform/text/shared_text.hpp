// An immutable text whose copies share one block (`SharedText`), for a text
// that records copied on every packet carry, such as the identity text of a
// relay channel's view: a copy counts a reference instead of copying the
// bytes. It reads as a `std::string_view`; an empty text holds no block, and
// a text kept inside a shared object can be shared by holding that object.
#pragma once

#include <compare>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::platform::text {

class SharedText {
public:
    SharedText() = default;
    // Implicit, so that a text is assigned and initialised as a string is.
    SharedText(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}
    // A text that lives inside `owner`'s object, shared by holding `owner`:
    // no block of its own. `text` must stay unchanged while `owner` lives.
    template <class Owner>
    static SharedText within(const std::shared_ptr<Owner>& owner, const std::string& text) {
        SharedText shared;
        if (owner && !text.empty()) shared.text_ = std::shared_ptr<const std::string>(owner, &text);
        return shared;
    }

    std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }

    bool empty() const noexcept { return !text_; }
    std::size_t size() const noexcept { return view().size(); }
    const char* data() const noexcept { return view().data(); }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    // Against any other text, without making a shared one of it.
    template <class T>
    requires(!std::is_same_v<T, SharedText> && std::is_convertible_v<const T&, std::string_view>) friend bool
    operator==(const SharedText& a, const T& b) noexcept {
        return a.view() == std::string_view(b);
    }
    template <class T>
    requires(!std::is_same_v<T, SharedText> &&
             std::is_convertible_v<const T&, std::string_view>) friend std::strong_ordering
    operator<=>(const SharedText& a, const T& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace korvane::platform::text
