#include "relay/crypto/identity_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/public_key_cache.hpp"

namespace korvane::relay::crypto {

struct IdentityKey::Handle {
    // The X25519 key of the identity's secret, made on first use: loading a
    // raw X25519 secret computes its public key, a scalar multiplication as
    // dear as the exchange itself, which opening every payload paid again.
    std::once_flag x25519_once;
    detail::PkeyPtr x25519;
};

namespace {

// libsodium's start-up, once per process, before its first signature:
// sodium_init picks the implementations the processor runs best and may be
// called from any thread.
void start_signature_library() {
    static const bool started = sodium_init() >= 0;
    if (!started) detail::fatal_crypto_failure("the signature library could not start");
}

}  // namespace

EVP_PKEY* detail::IdentityKeyInternals::x25519_key(const IdentityKey& identity) {
    IdentityKey::Handle& handle = *identity.handle_;
    std::call_once(handle.x25519_once, [&] {
        const X25519Secret secret = ed25519_secret_to_x25519(identity);
        handle.x25519.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
        if (!handle.x25519) detail::fatal_crypto_failure("X25519 key of an identity could not be loaded");
    });
    return handle.x25519.get();
}

std::string identity_text(std::span<const std::uint8_t, 32> public_key) {
    return base64_encode(public_key, Base64Alphabet::UrlSafe);
}

IdentityText identity_text_chars(std::span<const std::uint8_t, 32> public_key) {
    IdentityText text;
    base64_encode_into(public_key, Base64Alphabet::UrlSafe, text.data());
    return text;
}

bool is_identity_text_of(std::string_view text, std::span<const std::uint8_t, 32> public_key) {
    if (text.size() != kIdentityTextLength) return false;
    const IdentityText expected = identity_text_chars(public_key);
    return text == std::string_view(expected.data(), expected.size());
}

std::string IdentityKeyError::message() const {
    switch (kind) {
        case Kind::InvalidBase64: return base64.message();
        case Kind::InvalidKeyLength: return "Invalid key length";
        case Kind::InvalidPublicKey: return "Invalid Ed25519 public key";
    }
    return "Invalid Ed25519 public key";
}

std::expected<ParsedPublicKey, IdentityKeyError> parse_public_key_bytes(std::span<const std::uint8_t, 32> bytes) {
    const auto point = curve25519::decompress(bytes);
    if (!point) {
        return std::unexpected(IdentityKeyError{IdentityKeyError::Kind::InvalidPublicKey});
    }
    PublicKeyBytes copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return ParsedPublicKey(copy, *point);
}

std::string KeyTextError::message() const {
    switch (kind) {
        case Kind::InvalidBase64: return base64.message();
        case Kind::InvalidEncryptionKeyLength: return "Invalid encryption key length";
    }
    return "Invalid encryption key length";
}

namespace {

// A key text without its trailing padding.
std::string_view without_padding(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return text;
}

// The text decoded in the URL-safe alphabet, else in the standard one, whose
// complaint is the one reported.
std::expected<std::size_t, Base64Error> decode_either_alphabet(std::string_view unpadded, std::span<std::uint8_t> out) {
    auto written = base64_decode_into(unpadded, Base64Alphabet::UrlSafe, out);
    if (!written) written = base64_decode_into(unpadded, Base64Alphabet::Standard, out);
    return written;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, KeyTextError> decode_key_text(std::string_view text, bool require_32_bytes) {
    const std::string_view unpadded = without_padding(text);
    std::vector<std::uint8_t> decoded(base64_decoded_size(unpadded.size()));
    const auto written = decode_either_alphabet(unpadded, decoded);
    if (!written) return std::unexpected(KeyTextError{KeyTextError::Kind::InvalidBase64, written.error()});
    decoded.resize(*written);
    if (require_32_bytes && decoded.size() != 32) {
        return std::unexpected(KeyTextError{KeyTextError::Kind::InvalidEncryptionKeyLength});
    }
    return decoded;
}

std::expected<PublicKeyBytes, IdentityKeyError> decode_identity_key_bytes(std::string_view text) {
    // A text of a key's length decodes straight into the key's bytes: every
    // received envelope's owner is one.
    const std::string_view unpadded = without_padding(text);
    if (base64_decoded_size(unpadded.size()) == PublicKeyBytes{}.size()) {
        PublicKeyBytes bytes;
        const auto written = decode_either_alphabet(unpadded, bytes);
        if (!written) return std::unexpected(IdentityKeyError{IdentityKeyError::Kind::InvalidBase64, written.error()});
        return bytes;
    }
    const auto decoded = decode_key_text(text, false);
    if (!decoded) {
        return std::unexpected(IdentityKeyError{IdentityKeyError::Kind::InvalidBase64, decoded.error().base64});
    }
    if (decoded->size() != 32) {
        return std::unexpected(IdentityKeyError{IdentityKeyError::Kind::InvalidKeyLength});
    }
    PublicKeyBytes bytes;
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return bytes;
}

std::expected<ParsedPublicKey, IdentityKeyError> parse_identity_public_key(std::string_view text) {
    const auto bytes = decode_identity_key_bytes(text);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return parse_public_key_bytes(*bytes);
}

std::string CircuitTargetError::message() const {
    return "Invalid circuit target identity: " + cause.message();
}

std::expected<CircuitTarget, CircuitTargetError> parse_circuit_target_identity(std::string_view text) {
    // Route selection checks its target on every packet it sends; the same
    // few targets come back, so their points come from the process's cache.
    const auto parsed = parse_cached_identity_public_key(text);
    if (!parsed) {
        return std::unexpected(CircuitTargetError{parsed.error()});
    }
    return CircuitTarget{text, parsed->text_view() == text};
}

IdentityKey IdentityKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32);
    start_signature_library();
    PublicKeyBytes public_bytes{};
    // The key pair's secret form is not kept: signing builds it again from
    // the seed.
    SecretBytes<crypto_sign_SECRETKEYBYTES> secret;
    if (crypto_sign_seed_keypair(public_bytes.data(), secret.data(), seed.data()) != 0) {
        detail::fatal_crypto_failure("Ed25519 key pair could not be built from its seed");
    }
    // A public key derived from a seed is always a valid point.
    auto public_key = parse_public_key_bytes(public_bytes);
    if (!public_key) {
        detail::fatal_crypto_failure("Ed25519 key pair has an invalid public key");
    }
    return IdentityKey(std::make_shared<const Ed25519Seed>(seed), std::make_shared<Handle>(), *public_key);
}

IdentityKey IdentityKey::generate() {
    Ed25519Seed seed;
    detail::fill_random(seed.span());
    return from_seed(seed.span());
}

Ed25519Signature IdentityKey::sign(std::span<const std::uint8_t> message) const {
    static_assert(crypto_sign_BYTES == kEd25519SignatureSize && crypto_sign_SECRETKEYBYTES == 64);
    start_signature_library();
    // libsodium's form of the secret key: the seed, then the public key;
    // wiped when the signature is made.
    SecretBytes<crypto_sign_SECRETKEYBYTES> secret;
    std::ranges::copy(seed_->span(), secret.data());
    std::ranges::copy(public_key_.bytes(), secret.data() + seed_->size());
    Ed25519Signature signature{};
    if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data()) != 0) {
        detail::fatal_crypto_failure("signature operation failed");
    }
    return signature;
}

std::string_view to_string(SignatureError error) {
    switch (error) {
        case SignatureError::VerificationFailed: return "Signature verification failed";
    }
    return "Signature verification failed";
}

std::expected<void, SignatureError> verify_ed25519_signature(const ParsedPublicKey& key,
                                                             std::span<const std::uint8_t> signature,
                                                             std::span<const std::uint8_t> message) {
    if (signature.size() != kEd25519SignatureSize) {
        return std::unexpected(SignatureError::VerificationFailed);
    }
    start_signature_library();
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) != 0) {
        return std::unexpected(SignatureError::VerificationFailed);
    }
    return {};
}

}  // namespace korvane::relay::crypto
