/*
 * Turns X25519 secrets and peer keys into shared secrets and AES keys. Every agreement goes
 * through `x25519_with`, which works on a loaded key object and gives nothing for an all-zero
 * result. The public functions differ in where that key object comes from and in how they treat
 * the empty result: most put a default `SharedSecret` in its place and go on, while
 * `derive_aes_key_checked` hands back an error. Secrets made here are clamped before they are
 * returned. No state is kept between calls.
 */
#include "relay/crypto/key_exchange.hpp"

#include <sodium.h>

#include <optional>

#include <openssl/err.h>

#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/hkdf_sha256.hpp"
#include "relay/crypto/openssl_handles.hpp"

namespace korvane::relay::crypto {
namespace {

using SharedSecret = SecretBytes<32>;

// Clears the lowest three bits, so the scalar is a multiple of the cofactor 8, and fixes the top
// two bits to 01. The mask on byte 31 has to come before the OR: 0xFF becomes 0x3F and then 0x7F,
// while the other order would clear bit 6 again.
void clamp(X25519Secret& secret) {
    secret.data()[0] &= 248;
    secret.data()[31] &= 63;
    secret.data()[31] |= 64;
}

// X25519 of the loaded secret and the peer's u coordinate; nothing when the
// result is all zero (OpenSSL refuses to output it), which happens exactly
// for small-order peer keys.
std::optional<SharedSecret> x25519_with(EVP_PKEY* own, const X25519PublicKey& peer) {
    const detail::PkeyPtr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    // `own` arrives unchecked from `load_secret` or from the identity, so a failed load of either
    // key ends here, for all callers of this function.
    if (!own || !other) {
        detail::fatal_crypto_failure("X25519 keys could not be loaded");
    }
    const detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
    SharedSecret shared;
    std::size_t length = shared.size();
    // The final 0 turns off OpenSSL's own validation of the peer key, so a failure here counts as
    // a broken library; a small-order peer is caught at the derive step below.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1) {
        detail::fatal_crypto_failure("X25519 exchange could not be set up");
    }
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size()) {
        // A refused peer key is an ordinary outcome, so its entry is taken off the thread's
        // OpenSSL error queue, where later code could mistake it for its own failure.
        ERR_clear_error();
        return std::nullopt;
    }
    static constexpr std::array<std::uint8_t, 32> kZero{};
    // Gives the same empty answer even if the library does output an all-zero secret. The
    // comparison runs in constant time because its input is secret.
    if (constant_time_equal(shared.span(), kZero)) {
        return std::nullopt;
    }
    return shared;
}

// May return null; `x25519_with` and `public_key_of` both test for it before using the key.
detail::PkeyPtr load_secret(const X25519Secret& secret) {
    return detail::PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

std::optional<SharedSecret> x25519(const X25519Secret& secret, const X25519PublicKey& peer) {
    const detail::PkeyPtr own = load_secret(secret);
    return x25519_with(own.get(), peer);
}

X25519PublicKey public_key_of(EVP_PKEY* own) {
    X25519PublicKey out{};
    std::size_t length = out.size();
    if (!own || EVP_PKEY_get_raw_public_key(own, out.data(), &length) != 1 || length != out.size()) {
        detail::fatal_crypto_failure("X25519 public key could not be computed");
    }
    return out;
}

bool expand(const SharedSecret& shared, AesKey& key) {
    const auto info = std::span(reinterpret_cast<const std::uint8_t*>(labels::kAesKey.data()), labels::kAesKey.size());
    return hkdf_sha256(shared.span(), {}, info, key.span());
}

}  // namespace

SecretBytes<32> x25519_shared_secret(const X25519Secret& secret, const X25519PublicKey& peer) {
    // The empty result becomes a default `SharedSecret`, so the caller gets no separate signal for
    // a small-order peer.
    return x25519(secret, peer).value_or(SharedSecret{});
}

X25519Secret ed25519_secret_to_x25519(const IdentityKey& identity) {
    // libsodium's SHA-512 hashes on the stack; OpenSSL's one-shot form
    // fetches the digest and makes a context on the heap for every call,
    // and the key cache runs this for every payload opened as an identity.
    SecretBytes<crypto_hash_sha512_BYTES> hash;
    crypto_hash_sha512(hash.data(), identity.seed().data(), identity.seed().size());
    // Only the first half of the 64-byte hash is the scalar; Ed25519 uses the other half as its
    // signing prefix.
    X25519Secret secret(std::span<const std::uint8_t, 32>(hash.data(), 32));
    clamp(secret);
    return secret;
}

X25519PublicKey ed25519_public_to_x25519(const ParsedPublicKey& key) {
    return curve25519::montgomery_u(key.point());
}

X25519Secret generate_x25519_secret() {
    X25519Secret secret;
    detail::fill_random(secret.span());
    clamp(secret);
    return secret;
}

X25519Secret seeded_x25519_secret(std::span<const std::uint8_t> seed, std::uint16_t index) {
    // Split by shifts, so the hashed bytes don't depend on the host's byte order: index 258
    // (0x0102) gives {2, 1}. Changing the order would change every derived secret.
    const std::array<std::uint8_t, 2> index_bytes{static_cast<std::uint8_t>(index),
                                                  static_cast<std::uint8_t>(index >> 8)};
    X25519Secret secret;
    unsigned int length = 0;
    // The context's copy of the hash state is wiped when it is freed.
    const detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), seed.data(), seed.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), index_bytes.data(), index_bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        detail::fatal_crypto_failure("SHA-256 of a key seed failed");
    }
    clamp(secret);
    return secret;
}

X25519PublicKey x25519_public_key(const X25519Secret& secret) {
    const detail::PkeyPtr own = load_secret(secret);
    return public_key_of(own.get());
}

namespace {

// For callers whose return type has no room for an error: a failed expand ends the process.
// `derive_aes_key_checked` calls `expand` directly to report it instead.
AesKey expanded(const SharedSecret& shared) {
    AesKey key;
    if (!expand(shared, key)) {
        detail::fatal_crypto_failure("HKDF expand failed");
    }
    return key;
}

}  // namespace

AesKey derive_aes_key(const X25519Secret& secret, const X25519PublicKey& peer) {
    return expanded(x25519(secret, peer).value_or(SharedSecret{}));
}

AesKey derive_aes_key_as_identity(const IdentityKey& own, const X25519PublicKey& peer) {
    // The key object is borrowed from the identity, so unlike the `load_secret` results it is not
    // put in an owning handle here.
    return expanded(x25519_with(detail::IdentityKeyInternals::x25519_key(own), peer).value_or(SharedSecret{}));
}

EphemeralAesKey derive_ephemeral_aes_key(const X25519PublicKey& peer) {
    const X25519Secret secret = generate_x25519_secret();
    const detail::PkeyPtr own = load_secret(secret);
    EphemeralAesKey out{.public_key = public_key_of(own.get()), .key = {}};
    out.key = expanded(x25519_with(own.get(), peer).value_or(SharedSecret{}));
    return out;
}

std::expected<AesKey, EncryptionError> derive_aes_key_checked(const X25519Secret& secret, const X25519PublicKey& peer) {
    const auto shared = x25519(secret, peer);
    if (!shared) {
        return std::unexpected(EncryptionError::Kind::NonContributoryKey);
    }
    AesKey key;
    if (!expand(*shared, key)) {
        return std::unexpected(EncryptionError::Kind::KeyDerivationFailed);
    }
    return key;
}

}  // namespace korvane::relay::crypto
