// The error of end-to-end payload encryption: key exchange, key derivation,
// nonce sequencing, sealing and opening. Raised by the prepared senders and
// receivers; carried by the session authentication error and reported (as
// text) by the relay client.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace korvane::relay::crypto {

class EncryptionError {
public:
    // Declaration order is part of the contract (numbered from 0).
    enum class Kind : std::uint8_t {
        InvalidRecipient,
        NonContributoryKey,
        KeyDerivationFailed,
        NonceExhausted,
        PayloadTooLarge,
        AllocationFailed,
        MalformedPayload,
        WrongSender,
        EncryptionFailed,
        AuthenticationFailed,
    };

    // Every kind but InvalidRecipient, which needs its text.
    EncryptionError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
    static EncryptionError invalid_recipient(std::string detail);

    Kind kind() const { return kind_; }
    // The text an InvalidRecipient carries; empty for the other kinds.
    const std::string& detail() const { return detail_; }

    // The fixed English sentence, e.g. "Malformed encrypted payload".
    std::string message() const;
    // The kind name, e.g. `WrongSender` or `InvalidRecipient("text")`.
    std::string debug_form() const;

    friend bool operator==(const EncryptionError&, const EncryptionError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const EncryptionError& error);

}  // namespace korvane::relay::crypto
