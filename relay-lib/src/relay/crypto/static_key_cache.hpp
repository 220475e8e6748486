// A bounded memory of the AES keys derived between a local X25519 secret and
// a peer's long-term X25519 key, for the payloads sealed from one identity to
// another under their long-term keys (chat messages and their receipts):
// the same pair comes back message after message, and each derivation costs
// one or two scalar multiplications, far more than sealing a message.
//
// A slot holds the exact secret, peer key and derived key, so a remembered
// key is what a fresh derivation gives. The slots are `KeyedSlots` by the
// secret and peer key together: picked by a keyed hash under the table's
// own key, so a peer cannot aim its keys at another peer's slot; a new pair
// takes its slot's place. Fixed in size once built, and a hit allocates
// nothing. Any thread may call any operation: each slot has its own lock,
// never held while a key is derived. The secrets are wiped when a slot is
// taken over and when the table goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/keyed_slots.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::relay::crypto {

class StaticKeyCache {
public:
    // The slots of the process's cache.
    static constexpr std::size_t kDefaultSlots = 256;

    // `slots` rounded up to a power of two, at least one.
    explicit StaticKeyCache(std::size_t slots = kDefaultSlots);

    StaticKeyCache(const StaticKeyCache&) = delete;
    StaticKeyCache& operator=(const StaticKeyCache&) = delete;

    // What `derive_aes_key(secret, peer)` gives.
    AesKey derive(const X25519Secret& secret, const X25519PublicKey& peer);

    // What `derive_aes_key_as_identity(own, peer)` gives.
    AesKey derive_as_identity(const IdentityKey& own, const X25519PublicKey& peer);

    std::size_t slots() const { return slots_.slots(); }
    // The derivations the cache could not answer from a slot.
    std::uint64_t derivations() const;

private:
    // The local secret's 32 bytes, then the peer key's.
    using Pair = SecretBytes<64>;

    template <class Derive>
    AesKey remembered(const X25519Secret& secret, const X25519PublicKey& peer, Derive derive);

    KeyedSlots<Pair, AesKey> slots_;
    std::atomic<std::uint64_t> derivations_{0};
};

// The process's cache, shared by every caller.
StaticKeyCache& shared_static_key_cache();

}  // namespace korvane::relay::crypto
