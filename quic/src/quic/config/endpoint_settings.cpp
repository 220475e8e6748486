/*
 * Signs data with HMAC-SHA256 and derives stateless-reset tokens from those signatures. The
 * settings object refuses to exist without a usable key, so code holding one can derive tokens
 * without checking again.
 */
#include "quic/config/endpoint_settings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "quic/coding/invariant.hpp"
#include "quic/random/random_source.hpp"

namespace korvane::quic {

HmacKey::HmacKey(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}

HmacKey::~HmacKey() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimized away.
    OPENSSL_cleanse(key_.data(), key_.size());
}

std::array<std::uint8_t, HmacKey::kSignatureLength> HmacKey::sign(std::span<const std::uint8_t> data) const {
    std::array<std::uint8_t, kSignatureLength> out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), data.data(), data.size(), out.data(), &len) ==
            nullptr ||
        len != kSignatureLength) {
        invariant_failed("HMAC-SHA256 failed");
    }
    return out;
}

std::expected<void, CryptoError> HmacKey::verify(std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> signature) const {
    const auto expected = sign(data);
    // Lengths are compared first, since CRYPTO_memcmp reads the same count from both sides. Its
    // running time does not depend on where the bytes differ.
    if (signature.size() != expected.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
        return std::unexpected(CryptoError{});
    }
    return {};
}

EndpointSettings::EndpointSettings(std::shared_ptr<const HmacKey> reset_key) : reset_hmac_key(std::move(reset_key)) {
    if (!reset_hmac_key || reset_hmac_key->signature_length() < 16) {
        invariant_failed("the stateless-reset key must sign at least 16 bytes");
    }
}

ResetToken compute_reset_token(const HmacKey& key, const ConnectionId& id) {
    const auto signature = key.sign(id.bytes());
    ResetToken token;
    // Takes the front of the 32-byte signature, as many bytes as the token holds.
    std::copy_n(signature.begin(), token.bytes.size(), token.bytes.begin());
    return token;
}

std::shared_ptr<const EndpointSettings> default_endpoint_config() {
    std::array<std::uint8_t, 64> key{};
    system_random().fill(key);
    auto settings = std::make_shared<EndpointSettings>(std::make_shared<const HmacKey>(key));
    // HmacKey has copied the key into its own vector by now, so the local array can be wiped.
    OPENSSL_cleanse(key.data(), key.size());
    return settings;
}

}  // namespace korvane::quic
