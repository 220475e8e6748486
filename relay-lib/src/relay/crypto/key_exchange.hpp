// X25519 key agreement between relay identities: the Ed25519-to-X25519 key
// conversions and the HKDF-SHA256 stretch of the shared secret into an
// AES-256 key under "pirvola-aes-key-v1". Used by payload sealing, prepared
// senders and session authentication.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "relay/crypto/encryption_error.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::relay::crypto {

using X25519Secret = SecretBytes<32>;
using X25519PublicKey = std::array<std::uint8_t, 32>;
using AesKey = SecretBytes<32>;

// The identity's X25519 secret: SHA-512 of the Ed25519 seed, first 32 bytes,
// clamped. It is the scalar Ed25519 itself uses, so it matches the public
// conversion below.
X25519Secret ed25519_secret_to_x25519(const IdentityKey& identity);

// The Montgomery u coordinate of the identity's Edwards point.
X25519PublicKey ed25519_public_to_x25519(const ParsedPublicKey& key);

// A fresh, clamped X25519 secret from the per-thread secure generator.
X25519Secret generate_x25519_secret();

// A derived X25519 secret: SHA-256 of the seed followed by `index` as 2
// little-endian bytes, clamped. A seed and index always give the same secret,
// so a seed is itself a secret and must be fresh for each use it serves.
X25519Secret seeded_x25519_secret(std::span<const std::uint8_t> seed, std::uint16_t index);
X25519PublicKey x25519_public_key(const X25519Secret& secret);

// The raw X25519 shared secret; all zero for a small-order peer key (a
// non-contributory exchange), which callers must refuse where it matters.
SecretBytes<32> x25519_shared_secret(const X25519Secret& secret, const X25519PublicKey& peer);

// X25519, then HKDF-SHA256 (no salt, info "pirvola-aes-key-v1") to 32 bytes.
// A small-order peer key gives the key of the all-zero shared secret.
AesKey derive_aes_key(const X25519Secret& secret, const X25519PublicKey& peer);

// derive_aes_key with the identity's X25519 secret (ed25519_secret_to_x25519),
// through the key object the identity keeps: one scalar multiplication, where
// loading the secret afresh costs a second one.
AesKey derive_aes_key_as_identity(const IdentityKey& own, const X25519PublicKey& peer);

// A fresh ephemeral X25519 secret's public key and derive_aes_key of that
// secret and `peer`, the secret loaded once for both (a seal's two scalar
// multiplications, not three). The secret is gone when this returns.
struct EphemeralAesKey {
    X25519PublicKey public_key;
    AesKey key;
};
EphemeralAesKey derive_ephemeral_aes_key(const X25519PublicKey& peer);

// As derive_aes_key, but refuses a non-contributory exchange (an all-zero
// shared secret) with NonContributoryKey; a failed expand is
// KeyDerivationFailed.
std::expected<AesKey, EncryptionError> derive_aes_key_checked(const X25519Secret& secret, const X25519PublicKey& peer);

}  // namespace korvane::relay::crypto
