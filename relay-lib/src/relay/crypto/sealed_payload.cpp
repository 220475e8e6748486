#include "relay/crypto/sealed_payload.hpp"

#include <algorithm>

#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/static_key_cache.hpp"

namespace korvane::relay::crypto {

std::string PayloadError::message() const {
    switch (kind) {
        case Kind::PayloadTooShort: return "Payload too short";
        case Kind::Encrypt: return "Encrypt: " + std::string(to_string(cause));
        case Kind::Decrypt: return "Decrypt: " + std::string(to_string(cause));
    }
    return "Payload too short";
}

namespace detail {

std::expected<std::vector<std::uint8_t>, CipherFailure> seal_with_nonce(const Aes256Gcm& cipher,
                                                                        const X25519PublicKey& sender_public_key,
                                                                        const GcmNonce& nonce,
                                                                        std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > kGcmMaxSealedSize - kGcmTagSize) {
        return std::unexpected(CipherFailure::InputTooLong);
    }
    std::vector<std::uint8_t> out(kSealedOverhead + plaintext.size());
    std::copy(sender_public_key.begin(), sender_public_key.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + 32);
    const auto sealed = cipher.seal(nonce, plaintext, std::span(out).subspan(kSealedHeaderSize));
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    return out;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, PayloadError> encrypt_payload(const AesKey& key,
                                                                       const X25519PublicKey& sender_public_key,
                                                                       std::span<const std::uint8_t> plaintext) {
    GcmNonce nonce;
    detail::fill_nonce_random(nonce);
    auto sealed = detail::seal_with_nonce(Aes256Gcm(key), sender_public_key, nonce, plaintext);
    if (!sealed) {
        return std::unexpected(PayloadError{PayloadError::Kind::Encrypt, sealed.error()});
    }
    return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, PayloadError> open_payload(const AesKey& key,
                                                                    std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kSealedHeaderSize) {
        return std::unexpected(PayloadError{PayloadError::Kind::PayloadTooShort});
    }
    GcmNonce nonce;
    std::copy_n(sealed.begin() + 32, nonce.size(), nonce.begin());
    const auto body = sealed.subspan(kSealedHeaderSize);
    std::vector<std::uint8_t> plaintext(body.size() >= kGcmTagSize ? body.size() - kGcmTagSize : 0);
    const auto opened = Aes256Gcm(key).open(nonce, body, plaintext);
    if (!opened) {
        return std::unexpected(PayloadError{PayloadError::Kind::Decrypt, opened.error()});
    }
    return plaintext;
}

std::expected<std::vector<std::uint8_t>, PayloadError> encrypt_for_hop_key(const X25519PublicKey& recipient,
                                                                           std::span<const std::uint8_t> plaintext) {
    const EphemeralAesKey ephemeral = derive_ephemeral_aes_key(recipient);
    return encrypt_payload(ephemeral.key, ephemeral.public_key, plaintext);
}

std::expected<std::vector<std::uint8_t>, PayloadError> seal_for_identity(const ParsedPublicKey& recipient,
                                                                         std::span<const std::uint8_t> plaintext) {
    return encrypt_for_hop_key(ed25519_public_to_x25519(recipient), plaintext);
}

std::expected<std::vector<std::uint8_t>, PayloadError> open_as_identity(const IdentityKey& own,
                                                                        std::span<const std::uint8_t> sealed) {
    if (sealed.size() < 32) {
        return std::unexpected(PayloadError{PayloadError::Kind::PayloadTooShort});
    }
    X25519PublicKey sender{};
    std::copy_n(sealed.begin(), sender.size(), sender.begin());
    return open_payload(derive_aes_key_as_identity(own, sender), sealed);
}

std::expected<std::vector<std::uint8_t>, PayloadError> open_long_term_sealed_as_identity(
    const IdentityKey& own, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < 32) {
        return std::unexpected(PayloadError{PayloadError::Kind::PayloadTooShort});
    }
    X25519PublicKey sender{};
    std::copy_n(sealed.begin(), sender.size(), sender.begin());
    return open_payload(shared_static_key_cache().derive_as_identity(own, sender), sealed);
}

}  // namespace korvane::relay::crypto
