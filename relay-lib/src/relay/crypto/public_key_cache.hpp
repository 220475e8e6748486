// A bounded memory of public keys that decompressed to curve points, for the
// keys that come back packet after packet (the owner of every session packet
// from one peer): decompressing a point costs a field exponentiation, far
// more than reading the rest of a packet. Beside it, a memory of the same
// kind of the keys' X25519 forms, which a sender seals with message after
// message (its own and its few peers'): each conversion costs a field
// inversion.
//
// A slot holds what `parse_public_key_bytes` gave for one exact 32-byte
// string, so a remembered key is the fresh parse's result. Only accepted
// keys are kept; bytes that are not a point are parsed, and refused, every
// time. The slots are `KeyedSlots` by the exact bytes: picked by a keyed
// hash under the table's own key, so a peer cannot aim its keys at another
// peer's slot; a new key takes its slot's place. Fixed in size once built,
// and a hit allocates nothing. Any thread may call any operation: each slot
// has its own lock, never held while a point is decompressed.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/keyed_slots.hpp"

namespace korvane::relay::crypto {

class PublicKeyCache {
public:
    // The slots of the process's cache.
    static constexpr std::size_t kDefaultSlots = 512;

    // `slots` rounded up to a power of two, at least one.
    explicit PublicKeyCache(std::size_t slots = kDefaultSlots);

    PublicKeyCache(const PublicKeyCache&) = delete;
    PublicKeyCache& operator=(const PublicKeyCache&) = delete;

    // What `parse_public_key_bytes(bytes)` gives.
    std::expected<ParsedPublicKey, IdentityKeyError> parse(std::span<const std::uint8_t, 32> bytes);

    // What `parse_identity_public_key(text)` gives.
    std::expected<ParsedPublicKey, IdentityKeyError> parse_text(std::string_view text);

    // What `ed25519_public_to_x25519(key)` gives.
    X25519PublicKey x25519_public_key(const ParsedPublicKey& key);

    std::size_t slots() const { return slots_.slots(); }

private:
    KeyedSlots<PublicKeyBytes, ParsedPublicKey> slots_;
    KeyedSlots<PublicKeyBytes, X25519PublicKey> converted_;
};

// The process's cache, shared by every caller.
PublicKeyCache& shared_public_key_cache();

// `parse_identity_public_key` through the process's cache.
std::expected<ParsedPublicKey, IdentityKeyError> parse_cached_identity_public_key(std::string_view text);

// `ed25519_public_to_x25519` through the process's cache.
X25519PublicKey cached_x25519_public_key(const ParsedPublicKey& key);

}  // namespace korvane::relay::crypto
