#include "relay/crypto/static_key_cache.hpp"

#include <algorithm>

namespace korvane::relay::crypto {

StaticKeyCache::StaticKeyCache(std::size_t slots) : slots_(slots) {}

template <class Derive>
AesKey StaticKeyCache::remembered(const X25519Secret& secret, const X25519PublicKey& peer, Derive derive) {
    Pair pair;
    std::ranges::copy(secret.span(), pair.span().begin());
    std::ranges::copy(peer, pair.span().begin() + 32);
    return slots_.find_or_fill(pair, [&] {
        derivations_.fetch_add(1, std::memory_order_relaxed);
        return derive();
    });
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
