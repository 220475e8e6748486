// Relay identities: the Ed25519 key pair that names a client, relay, Home host
// or administrator, the 43-character text form of its public key, the parsing
// of such texts, and plain Ed25519 verification. Used by envelope signing and
// verification, the channel handshake, the circuits and payload encryption.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/curve25519_field.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::relay::crypto {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519Seed = SecretBytes<32>;
// An Ed25519 signature is R then S, 32 bytes each.
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// The length of an identity's canonical text: 32 key bytes in unpadded Base64.
inline constexpr std::size_t kIdentityTextLength = 43;

// The unpadded URL-safe Base64 text of 32 public key bytes (43 characters):
// the one form in which identities are written.
std::string identity_text(std::span<const std::uint8_t, 32> public_key);

// The same text in a fixed buffer, without allocating.
using IdentityText = std::array<char, kIdentityTextLength>;
IdentityText identity_text_chars(std::span<const std::uint8_t, 32> public_key);

// Whether `text` is exactly the identity text of `public_key`.
bool is_identity_text_of(std::string_view text, std::span<const std::uint8_t, 32> public_key);

struct IdentityKeyError {
    enum class Kind : std::uint8_t {
        InvalidBase64,     // neither alphabet decodes the text
        InvalidKeyLength,  // decoded, but not 32 bytes
        InvalidPublicKey,  // 32 bytes that are not a curve point
    };
    Kind kind = Kind::InvalidBase64;
    Base64Error base64{};  // the standard-alphabet decoder's complaint, for InvalidBase64

    std::string message() const;
    friend bool operator==(const IdentityKeyError&, const IdentityKeyError&) = default;
};

struct KeyTextError {
    enum class Kind : std::uint8_t {
        InvalidBase64,               // neither alphabet decodes the text
        InvalidEncryptionKeyLength,  // decoded, but not the 32 bytes asked for
    };
    Kind kind = Kind::InvalidBase64;
    Base64Error base64{};  // the standard-alphabet decoder's complaint, for InvalidBase64

    std::string message() const;
    friend bool operator==(const KeyTextError&, const KeyTextError&) = default;
};

// The bytes of a key text: trailing "=" characters dropped, then unpadded
// Base64 in the URL-safe alphabet, or the standard one when that fails. With
// `require_32_bytes`, any other length is InvalidEncryptionKeyLength.
std::expected<std::vector<std::uint8_t>, KeyTextError> decode_key_text(std::string_view text, bool require_32_bytes);

// A public key that decompressed to a point of the Ed25519 curve. Only the
// parser makes them, so holding one means the check has passed.
class ParsedPublicKey {
public:
    const PublicKeyBytes& bytes() const { return bytes_; }
    const curve25519::EdwardsPoint& point() const { return point_; }
    // The identity text, written once when the key was parsed.
    std::string text() const { return std::string(text_view()); }
    std::string_view text_view() const { return {text_.data(), text_.size()}; }

    friend bool operator==(const ParsedPublicKey& a, const ParsedPublicKey& b) { return a.bytes_ == b.bytes_; }

private:
    friend std::expected<ParsedPublicKey, IdentityKeyError> parse_public_key_bytes(
        std::span<const std::uint8_t, 32> bytes);
    ParsedPublicKey(const PublicKeyBytes& bytes, const curve25519::EdwardsPoint& point)
        : bytes_(bytes), point_(point), text_(identity_text_chars(bytes)) {}

    PublicKeyBytes bytes_;
    curve25519::EdwardsPoint point_;
    IdentityText text_;
};

// Accepts 32 bytes that decompress to a curve point (small-order points
// included), else InvalidPublicKey.
std::expected<ParsedPublicKey, IdentityKeyError> parse_public_key_bytes(std::span<const std::uint8_t, 32> bytes);

// Accepts the URL-safe or the standard alphabet, with or without trailing
// "=" padding; unused trailing bits must be zero.
std::expected<ParsedPublicKey, IdentityKeyError> parse_identity_public_key(std::string_view text);

// The 32 bytes of an identity text, read as `parse_identity_public_key`
// reads them, before the curve check.
std::expected<PublicKeyBytes, IdentityKeyError> decode_identity_key_bytes(std::string_view text);

struct CircuitTargetError {
    IdentityKeyError cause;
    std::string message() const;  // "Invalid circuit target identity: <cause>"
    friend bool operator==(const CircuitTargetError&, const CircuitTargetError&) = default;
};

// The target identity text of a route request, checked; `canonical` tells
// whether the text is already in the 43-character URL-safe form.
struct CircuitTarget {
    std::string_view text;  // the caller's text, not copied
    bool canonical = false;
};

std::expected<CircuitTarget, CircuitTargetError> parse_circuit_target_identity(std::string_view text);

namespace detail {
struct IdentityKeyInternals;
}

// An Ed25519 key pair (RFC 8032) built from its 32-byte secret seed. Immutable
// once built and safe to share read-only between threads; copies share the
// underlying key objects (the signing key, and the X25519 key that opens
// payloads sealed to the identity, made on first use).
class IdentityKey {
public:
    static IdentityKey from_seed(std::span<const std::uint8_t, 32> seed);
    // A new identity from the system's secure random generator.
    static IdentityKey generate();

    const Ed25519Seed& seed() const { return *seed_; }
    const ParsedPublicKey& public_key() const { return public_key_; }
    std::string text() const { return public_key_.text(); }
    std::string_view text_view() const { return public_key_.text_view(); }

    // Pure Ed25519 (no prehash, no context) over the message as given.
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

private:
    friend struct detail::IdentityKeyInternals;
    struct Handle;
    IdentityKey(std::shared_ptr<const Ed25519Seed> seed, std::shared_ptr<Handle> handle, ParsedPublicKey public_key)
        : seed_(std::move(seed)), handle_(std::move(handle)), public_key_(public_key) {}

    std::shared_ptr<const Ed25519Seed> seed_;
    std::shared_ptr<Handle> handle_;
    ParsedPublicKey public_key_;
};

enum class SignatureError : std::uint8_t { VerificationFailed };
std::string_view to_string(SignatureError error);

// RFC 8032 verification of a 64-byte signature (R then S) over the message
// bytes, by libsodium: besides a malformed signature, an S of L or more, a
// key or R of small order and a key not in its canonical encoding are
// VerificationFailed, as libsodium refuses them (no signer's key made from
// a seed is one of these, and a small-order key is one whose signatures
// anybody can forge).
std::expected<void, SignatureError> verify_ed25519_signature(const ParsedPublicKey& key,
                                                             std::span<const std::uint8_t> signature,
                                                             std::span<const std::uint8_t> message);

}  // namespace korvane::relay::crypto
