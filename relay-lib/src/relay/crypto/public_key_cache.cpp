#include "relay/crypto/public_key_cache.hpp"

#include <algorithm>
#include <bit>

namespace korvane::relay::crypto {

PublicKeyCache::PublicKeyCache(std::size_t slots)
    : mask_(std::bit_ceil(std::max<std::size_t>(slots, 1)) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

PublicKeyCache::Slot& PublicKeyCache::slot_of(std::span<const std::uint8_t, 32> bytes) {
    return slots_[hash_.hash_bytes(bytes) & mask_];
}

std::expected<ParsedPublicKey, IdentityKeyError> PublicKeyCache::parse(std::span<const std::uint8_t, 32> bytes) {
    Slot& slot = slot_of(bytes);
    {
        std::lock_guard lock(slot.lock);
        if (slot.key && std::ranges::equal(slot.key->bytes(), bytes)) return *slot.key;
    }
    auto parsed = parse_public_key_bytes(bytes);
    if (parsed) {
        std::lock_guard lock(slot.lock);
        slot.key = *parsed;
    }
    return parsed;
}

std::expected<ParsedPublicKey, IdentityKeyError> PublicKeyCache::parse_text(std::string_view text) {
    const auto bytes = decode_identity_key_bytes(text);
    if (!bytes) return std::unexpected(bytes.error());
    return parse(*bytes);
}

PublicKeyCache& shared_public_key_cache() {
    static PublicKeyCache cache;
    return cache;
}

std::expected<ParsedPublicKey, IdentityKeyError> parse_cached_identity_public_key(std::string_view text) {
    return shared_public_key_cache().parse_text(text);
}

}  // namespace korvane::relay::crypto
