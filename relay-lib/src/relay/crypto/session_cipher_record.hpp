// The payload cipher of one established session: AES-256-GCM keyed with the
// session's encryption key, with the initiator's ephemeral X25519 public key
// kept beside it. Both ends of a session build it the same way. A sealed
// payload has the sealed-payload layout with that ephemeral key in front:
// ephemeral key (32 bytes), a fresh random nonce (12), ciphertext and tag.
// The session packet encoder seals each hop's layer with it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/encryption_error.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

struct SessionCipherRecord {
    Aes256Gcm cipher;
    X25519PublicKey ephemeral;
};

inline SessionCipherRecord new_session_cipher_record(const AesKey& encryption_key, const X25519PublicKey& ephemeral) {
    return SessionCipherRecord{Aes256Gcm(encryption_key), ephemeral};
}

// Seals under a fresh random nonce: plaintext + 60 bytes. PayloadTooLarge
// beyond the GCM limit.
std::expected<std::vector<std::uint8_t>, EncryptionError> seal_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> plaintext);

namespace detail {
// seal_with_session_cipher under a nonce the caller drew from the secure
// generator for this one seal (a sender sealing under several sessions at
// once draws all their nonces in one call).
std::expected<std::vector<std::uint8_t>, EncryptionError> seal_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> plaintext, const GcmNonce& nonce);
}  // namespace detail

// Opens what `seal_with_session_cipher` made under the same session, with
// the checks and errors of `open_prepared`: MalformedPayload (shorter than
// 60 bytes), WrongSender (another key in front), PayloadTooLarge, then
// AuthenticationFailed when the tag does not verify.
std::expected<std::vector<std::uint8_t>, EncryptionError> open_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> sealed);

}  // namespace korvane::relay::crypto
