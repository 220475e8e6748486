/*
 * Turns an encryption error into text. The sentence and the debug name come from the same table
 * row, found by the error's kind, and only InvalidRecipient adds the detail stored in the error. A
 * new kind needs its own row and a larger array size.
 */
#include "relay/crypto/encryption_error.hpp"

#include <array>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::relay::crypto {

namespace diag = platform::diag;

namespace {

// Every kind in declaration order; InvalidRecipient adds its detail to both.
constexpr std::array<KindText, 10> kinds = {{
    {"InvalidRecipient", "Invalid encryption recipient: "},
    {"NonContributoryKey", "Encryption key exchange is noncontributory"},
    {"KeyDerivationFailed", "Unable to derive encryption key"},
    {"NonceExhausted", "Encryption nonce sequence exhausted"},
    {"PayloadTooLarge", "Encrypted payload exceeds the supported size"},
    {"AllocationFailed", "Unable to allocate encrypted payload"},
    {"MalformedPayload", "Malformed encrypted payload"},
    {"WrongSender", "Encrypted payload does not match the prepared sender"},
    {"EncryptionFailed", "Unable to encrypt payload"},
    {"AuthenticationFailed", "Encrypted payload authentication failed"},
}};

}  // namespace

EncryptionError EncryptionError::invalid_recipient(std::string detail) {
    EncryptionError error(Kind::InvalidRecipient);
    // The constructor takes just a kind, so the detail is moved in afterwards.
    error.detail_ = std::move(detail);
    return error;
}

std::string EncryptionError::message() const {
    const KindText& entry = kind_entry(kinds, kind_);
    // The table text ends in a colon and a space, so the detail is appended as it is: "bad key"
    // gives "Invalid encryption recipient: bad key".
    if (kind_ == Kind::InvalidRecipient) {
        return std::string(entry.text) + detail_;
    }
    return std::string(entry.text);
}

std::string EncryptionError::debug_form() const {
    const KindText& entry = kind_entry(kinds, kind_);
    if (kind_ == Kind::InvalidRecipient) {
        return diag::tuple(entry.name, diag::quoted(detail_));
    }
    return std::string(entry.name);
}

// Streams the sentence, not the debug form.
std::ostream& operator<<(std::ostream& out, const EncryptionError& error) {
    return out << error.message();
}

}  // namespace korvane::relay::crypto
