// The error of session authentication: establishing a hop or peer session,
// checking its confirmations and per-packet proofs, and its replay window.
// Circuit verification, the session registry and the relay client report it
// by its text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "relay/crypto/encryption_error.hpp"

namespace korvane::relay::session {

class SessionEstablishmentError {
public:
    // Declaration order is part of the contract (numbered from 0).
    enum class Kind : std::uint8_t {
        MalformedEstablishment,
        EstablishmentTooLarge,
        BindingMismatch,
        InvalidCertificate,
        AuthenticationFailed,
        Expired,
        InvalidLifetime,
        SequenceExhausted,
        Replay,
        ReplayStateUnavailable,
        Retired,
        Cipher,  // wraps an EncryptionError
    };

    // Every kind but Cipher, which needs its wrapped error.
    SessionEstablishmentError(Kind kind) : kind_(kind) {}      // NOLINT: implicit by design
    SessionEstablishmentError(crypto::EncryptionError cipher)  // NOLINT: implicit by design
        : kind_(Kind::Cipher), cipher_(std::move(cipher)) {}

    Kind kind() const { return kind_; }
    // The wrapped error of Cipher; empty for the other kinds.
    const std::optional<crypto::EncryptionError>& cipher() const { return cipher_; }

    std::string message() const;
    std::string debug_form() const;

    friend bool operator==(const SessionEstablishmentError&, const SessionEstablishmentError&) = default;

private:
    Kind kind_;
    std::optional<crypto::EncryptionError> cipher_;
};

std::ostream& operator<<(std::ostream& out, const SessionEstablishmentError& error);

}  // namespace korvane::relay::session
