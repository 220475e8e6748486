#include "relay/crypto/static_key_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace korvane::relay::crypto {

StaticKeyCache::StaticKeyCache(std::size_t slots)
    : mask_(std::bit_ceil(std::max<std::size_t>(slots, 1)) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

template <class Derive>
AesKey StaticKeyCache::remembered(const X25519Secret& secret, const X25519PublicKey& peer, Derive derive) {
    std::array<std::uint8_t, 64> pair;
    std::copy(secret.span().begin(), secret.span().end(), pair.begin());
    std::copy(peer.begin(), peer.end(), pair.begin() + 32);
    Slot& slot = slots_[hash_.hash_bytes(pair) & mask_];
    OPENSSL_cleanse(pair.data(), pair.size());
    {
        const std::lock_guard lock(slot.lock);
        if (slot.used && slot.secret == secret && slot.peer == peer) return slot.key;
    }
    derivations_.fetch_add(1, std::memory_order_relaxed);
    AesKey key = derive();
    const std::lock_guard lock(slot.lock);
    slot.used = true;
    slot.secret = secret;
    slot.peer = peer;
    slot.key = key;
    return key;
}

AesKey StaticKeyCache::derive(const X25519Secret& secret, const X25519PublicKey& peer) {
    return remembered(secret, peer, [&] { return derive_aes_key(secret, peer); });
}

AesKey StaticKeyCache::derive_as_identity(const IdentityKey& own, const X25519PublicKey& peer) {
    const X25519Secret secret = ed25519_secret_to_x25519(own);
    return remembered(secret, peer, [&] { return derive_aes_key_as_identity(own, peer); });
}

std::uint64_t StaticKeyCache::derivations() const {
    return derivations_.load(std::memory_order_relaxed);
}

StaticKeyCache& shared_static_key_cache() {
    static StaticKeyCache cache;
    return cache;
}

}  // namespace korvane::relay::crypto
