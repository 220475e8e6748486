#include "mesh_vpn/config/secret_text.hpp"

#include <openssl/crypto.h>

namespace korvane::mesh_vpn::config {

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    other.wipe();
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    // The whole allocation, not only the used part: earlier, longer
    // contents may remain behind the current end.
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
}

}  // namespace korvane::mesh_vpn::config
