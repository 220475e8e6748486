// Sealed end-to-end payloads: sender X25519 public key (32 bytes) || nonce
// (12) || AES-256-GCM ciphertext and tag, n + 60 bytes for n plaintext bytes.
// Sealing to an identity uses a fresh ephemeral key per payload; opening as an
// identity accepts any sender key in the first 32 bytes, ephemeral or static.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

inline constexpr std::size_t kSealedHeaderSize = 32 + 12;
inline constexpr std::size_t kSealedOverhead = kSealedHeaderSize + kGcmTagSize;  // 60

struct PayloadError {
    enum class Kind : std::uint8_t {
        PayloadTooShort,  // "Payload too short"
        Encrypt,          // "Encrypt: <cipher text>"
        Decrypt,          // "Decrypt: <cipher text>"
    };
    Kind kind = Kind::PayloadTooShort;
    CipherFailure cause = CipherFailure::Internal;  // for Encrypt and Decrypt

    std::string message() const;
    friend bool operator==(const PayloadError&, const PayloadError&) = default;
};

// Seals under the key with a fresh random nonce, writing the given sender
// public key in front.
std::expected<std::vector<std::uint8_t>, PayloadError> encrypt_payload(const AesKey& key,
                                                                       const X25519PublicKey& sender_public_key,
                                                                       std::span<const std::uint8_t> plaintext);

// Opens a sealed payload under the key; the sender key bytes are not looked
// at (they already served to derive the key).
std::expected<std::vector<std::uint8_t>, PayloadError> open_payload(const AesKey& key,
                                                                    std::span<const std::uint8_t> sealed);

// Seals for a recipient's X25519 public key under a fresh ephemeral key.
std::expected<std::vector<std::uint8_t>, PayloadError> encrypt_for_hop_key(const X25519PublicKey& recipient,
                                                                           std::span<const std::uint8_t> plaintext);

// encrypt_for_hop_key to the identity's converted key.
std::expected<std::vector<std::uint8_t>, PayloadError> seal_for_identity(const ParsedPublicKey& recipient,
                                                                         std::span<const std::uint8_t> plaintext);

std::expected<std::vector<std::uint8_t>, PayloadError> open_as_identity(const IdentityKey& own,
                                                                        std::span<const std::uint8_t> sealed);

// open_as_identity for payloads that senders seal under a long-lived key
// (chat messages and receipts under the sender's own, a circuit's layers for
// one relay under the circuit's), whose sender key comes back payload after
// payload: the key comes from the process's StaticKeyCache. An ephemeral
// sender key only takes a slot, so payloads sealed under fresh keys go
// through open_as_identity.
std::expected<std::vector<std::uint8_t>, PayloadError> open_long_term_sealed_as_identity(
    const IdentityKey& own, std::span<const std::uint8_t> sealed);

namespace detail {
// The sealed layout under a given nonce, shared with the prepared sender.
std::expected<std::vector<std::uint8_t>, CipherFailure> seal_with_nonce(const Aes256Gcm& cipher,
                                                                        const X25519PublicKey& sender_public_key,
                                                                        const GcmNonce& nonce,
                                                                        std::span<const std::uint8_t> plaintext);
}  // namespace detail

}  // namespace korvane::relay::crypto
