// The answering side of end-to-end peer-session set-up, one registry per
// registered local identity (inside its peer-session manager). A peer that
// opens a session with the identity gets a fresh 32-byte challenge, kept for
// a short time; when the peer returns a signed establishment answering it,
// the establishment is verified, the pending entry becomes an established
// session, and the session can be looked up by its 32-byte id until it
// expires. The registry bounds the entries in total and per peer, keeps one
// established session per peer and context, and purges whatever passed its
// deadline at the next challenge or establishment.
//
// Everything but `sessions` sits behind `state.lock`, which is never held
// across the costly verification of an establishment (the entry is marked
// Verifying meanwhile, and a result is applied only to the entry it was
// computed for) nor across a wait. `sessions` is a sharded map read without
// that lock, so the receive path's session lookups never wait for an
// establishment. Every index a key appears in is kept consistent under the
// lock; a removal that finds a count already at zero still clears the key
// from every index and then reports the inconsistency.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/collections/sharded_map.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/session_authentication.hpp"
#include "relay/session/session_registry_error.hpp"

namespace korvane::relay::circuit {

struct SessionRegistryLimits {
    std::uint64_t max_sessions = 0;
    std::uint64_t max_sessions_per_owner = 0;
    session::SessionLifetime challenge_lifetime;
    session::SessionLifetime session_lifetime;
};

// One registry entry: a peer (the owner) asking under a context, with its
// request id.
struct SessionKey {
    session::Bytes32 context{};
    crypto::PublicKeyBytes owner{};
    session::Bytes32 request_id{};
    friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// The established sessions of one owner under one context.
struct OwnerContext {
    crypto::PublicKeyBytes owner{};
    session::Bytes32 context{};
    friend bool operator==(const OwnerContext&, const OwnerContext&) = default;
};

// Keyed hashing of all the bytes of a key; owners and request ids are what
// peers choose.
struct RegistryKeyHash {
    std::size_t operator()(const SessionKey& key) const;
    std::size_t operator()(const OwnerContext& key) const;
    platform::hashing::KeyedHash hash;
};

// What an establishment answering the challenge is checked against: the
// challenge, the session's expiry (issue time plus the session lifetime),
// the owner, the context and the local identity's public key.
using PendingChallenge = session::PendingSessionEstablishment;

struct RegistryEntry {
    // The challenge of an establishment being checked.
    struct Verifying {
        session::Bytes32 challenge{};
    };
    struct Established {
        session::Bytes32 session_id{};
    };
    std::variant<PendingChallenge, Verifying, Established> state;
    // Pending and Verifying: issue time plus the challenge lifetime;
    // Established: the session's expiry.
    session::SessionInstant deadline;
};

struct SessionRegistry {
    struct State {
        std::mutex lock;
        std::unordered_map<SessionKey, RegistryEntry, RegistryKeyHash> entries;
        // Entries per owner; an owner whose count reaches 0 is removed.
        std::unordered_map<crypto::PublicKeyBytes, std::uint64_t, platform::hashing::KeyedHash> owner_counts;
        // Session id -> key, for every established entry.
        std::unordered_map<session::Bytes32, SessionKey, platform::hashing::KeyedHash> session_keys;
        // The established entries of each owner and context; never an empty
        // set.
        std::unordered_map<OwnerContext, std::unordered_set<session::Bytes32, platform::hashing::KeyedHash>,
                           RegistryKeyHash>
            owner_sessions;
        std::uint64_t entry_count = 0;
        // Every entry filed under its deadline; never an empty set.
        std::map<session::SessionInstant, std::unordered_set<SessionKey, RegistryKeyHash>> deadlines;
    } state;

    // Session id -> the session of an established entry (a lookup may see
    // one that is being removed).
    platform::collections::ShardedMap<session::Bytes32, std::shared_ptr<session::AuthenticatedSession>> sessions;
    std::shared_ptr<const crypto::IdentityKey> identity;
    SessionRegistryLimits limits;
    std::shared_ptr<platform::runtime::Clock> clock;
};

// A session the peer established, with the confirmation to send back.
struct EstablishedPeerSession {
    std::shared_ptr<session::AuthenticatedSession> session;
    session::Bytes32 confirmation{};
};

// InvalidLimits unless the per-owner limit is at most the total, the
// challenge lifetime is not zero and the session lifetime is at least the
// challenge lifetime and fits the clock from now.
std::expected<std::unique_ptr<SessionRegistry>, session::SessionRegistryError> new_session_registry(
    std::shared_ptr<const crypto::IdentityKey> identity, const SessionRegistryLimits& limits,
    std::shared_ptr<platform::runtime::Clock> clock);

// A fresh challenge for `key`, or the same one again while it is pending.
std::expected<session::Bytes32, session::SessionRegistryError> issue_session_challenge(SessionRegistry& registry,
                                                                                       const SessionKey& key);

// Verifies the establishment answering `key`'s challenge and keeps the
// session, replacing the owner's earlier sessions under the same context.
std::expected<EstablishedPeerSession, session::SessionRegistryError> establish_session(
    SessionRegistry& registry, const SessionKey& key, std::span<const std::uint8_t> establishment);

// The established session `session_id` while it has not expired; takes no
// registry lock.
std::expected<std::shared_ptr<session::AuthenticatedSession>, session::SessionRegistryError> active_session(
    const SessionRegistry& registry, const session::Bytes32& session_id);

}  // namespace korvane::relay::circuit
