/*
 * Answers key parsing and X25519 conversion from two slot tables, computing only on a miss. Text
 * is decoded on every call and then looked up by its bytes, and the free functions share one
 * process-wide cache.
 */
#include "relay/crypto/public_key_cache.hpp"

#include <algorithm>

namespace korvane::relay::crypto {

PublicKeyCache::PublicKeyCache(std::size_t slots) : slots_(slots), converted_(slots) {}

std::expected<ParsedPublicKey, IdentityKeyError> PublicKeyCache::parse(std::span<const std::uint8_t, 32> bytes) {
    PublicKeyBytes key;
    std::ranges::copy(bytes, key.begin());
    // The lambda runs before this call returns, so capturing `bytes` by reference is sound.
    return slots_.find_or_fill(key, [&] { return parse_public_key_bytes(bytes); });
}

std::expected<ParsedPublicKey, IdentityKeyError> PublicKeyCache::parse_text(std::string_view text) {
    const auto bytes = decode_identity_key_bytes(text);
    if (!bytes) return std::unexpected(bytes.error());
    return parse(*bytes);
}

X25519PublicKey PublicKeyCache::x25519_public_key(const ParsedPublicKey& key) {
    return converted_.find_or_fill(key.bytes(), [&] { return ed25519_public_to_x25519(key); });
}

PublicKeyCache& shared_public_key_cache() {
    // Built on first use; the language makes that initialization thread-safe.
    static PublicKeyCache cache;
    return cache;
}

std::expected<ParsedPublicKey, IdentityKeyError> parse_cached_identity_public_key(std::string_view text) {
    return shared_public_key_cache().parse_text(text);
}

X25519PublicKey cached_x25519_public_key(const ParsedPublicKey& key) {
    return shared_public_key_cache().x25519_public_key(key);
}

}  // namespace korvane::relay::crypto
