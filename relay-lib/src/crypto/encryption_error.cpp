/*
 * Renders an encryption error as text in two forms, a sentence for people and the bare name of its
 * kind for debugging. Both are chosen by a switch over the kind, and streaming an error prints the
 * sentence. Only an invalid recipient adds a detail, which its factory stores and both forms show.
 */
#include "crypto/encryption_error.hpp"

#include "diagnostic/debug_form.hpp"

namespace korvane::relay::crypto {

namespace diag = platform::diag;

// The detail is taken by value and moved into the error, so a caller that passes a temporary pays
// for no copy.
EncryptionError EncryptionError::invalid_recipient(std::string detail) {
    EncryptionError error(Kind::InvalidRecipient);
    error.detail_ = std::move(detail);
    return error;
}

std::string EncryptionError::message() const {
    // The switch has no default label, so compilers that check enum switches can report a kind
    // added without a text. A new kind needs a case here and in debug_form().
    switch (kind_) {
        case Kind::InvalidRecipient:
            return "Invalid encryption recipient: " + detail_;
        case Kind::NonContributoryKey:
            return "Encryption key exchange is noncontributory";
        case Kind::KeyDerivationFailed:
            return "Unable to derive encryption key";
        case Kind::NonceExhausted:
            return "Encryption nonce sequence exhausted";
        case Kind::PayloadTooLarge:
            return "Encrypted payload exceeds the supported size";
        case Kind::AllocationFailed:
            return "Unable to allocate encrypted payload";
        case Kind::MalformedPayload:
            return "Malformed encrypted payload";
        case Kind::WrongSender:
            return "Encrypted payload does not match the prepared sender";
        case Kind::EncryptionFailed:
            return "Unable to encrypt payload";
        case Kind::AuthenticationFailed:
            return "Encrypted payload authentication failed";
    }
    // Reached only if the kind holds none of the listed values; the answer is then the general
    // failure text.
    return "Unable to encrypt payload";
}

std::string EncryptionError::debug_form() const {
    switch (kind_) {
        case Kind::InvalidRecipient:
            // The detail goes through the quoting helper here, while message() appends it
            // unchanged.
            return diag::tuple("InvalidRecipient", diag::quoted(detail_));
        case Kind::NonContributoryKey:
            return "NonContributoryKey";
        case Kind::KeyDerivationFailed:
            return "KeyDerivationFailed";
        case Kind::NonceExhausted:
            return "NonceExhausted";
        case Kind::PayloadTooLarge:
            return "PayloadTooLarge";
        case Kind::AllocationFailed:
            return "AllocationFailed";
        case Kind::MalformedPayload:
            return "MalformedPayload";
        case Kind::WrongSender:
            return "WrongSender";
        case Kind::EncryptionFailed:
            return "EncryptionFailed";
        case Kind::AuthenticationFailed:
            return "AuthenticationFailed";
    }
    return "EncryptionFailed";
}

std::ostream& operator<<(std::ostream& out, const EncryptionError& error) { return out << error.message(); }

}  // namespace korvane::relay::crypto
