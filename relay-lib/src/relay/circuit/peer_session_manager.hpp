// The end-to-end peer sessions of one registered local identity
// (`PeerSessionManager`): the session in force with each peer, the outgoing
// set-ups still waiting for a peer's answers, and the session registry that
// answers peers who open a session with this identity. It is the one entry
// point for the peer-session control messages peers send, it decides which
// session with a peer is still usable for sending, and it tears a peer's
// session down on request. One manager per local identity, shared by
// pointer with every task that sets up or uses its sessions; transport's
// peer authentication runs the outgoing set-ups (`finish_session_setup`
// records their sessions here).
//
// `sessions` is read under its own shard locks on the send and receive
// paths, never under `state.lock`; `state.lock` guards the two small tables
// below it and is never held across a wait, a flight's completion or a
// registry call. A change to a peer's entry in `sessions` by a set-up is
// made while `state.lock` is held, so a second set-up with the same peer
// cannot slip in between.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/collections/sharded_map.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/circuit/session_registry.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_peer.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/authentication_flight.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::relay::circuit {

// The registry's limits for peers opening sessions with a local identity.
inline constexpr SessionRegistryLimits kPeerSessionRegistryLimits{
    .max_sessions = 1024,
    .max_sessions_per_owner = 4,
    .challenge_lifetime = {10, 0},
    .session_lifetime = {600, 0},
};

// What an outgoing set-up asks of its peer: a little shorter than the peer
// keeps its side (600 s from its challenge), so this end stops using a
// session before the peer forgets it.
inline constexpr session::SessionLifetime kOutgoingPeerSessionLifetime{590, 0};

struct PeerSessionManager {
    // The local identity's public key as text.
    std::string identity_text;
    session::SessionLifetime outgoing_session_lifetime = kOutgoingPeerSessionLifetime;
    std::unique_ptr<SessionRegistry> registry;
    std::shared_ptr<const crypto::IdentityKey> identity;
    // Every instant the manager and its set-ups use.
    std::shared_ptr<platform::runtime::Clock> clock;

    // Peer identity text -> the session in force with that peer.
    platform::collections::ShardedMap<std::string, std::shared_ptr<session::AuthenticatedSession>> sessions;

    struct State {
        std::mutex lock;
        // Peer identity text -> the slot of the set-up in progress with it.
        std::unordered_map<std::string, std::shared_ptr<session::AuthenticationFlight>, platform::hashing::KeyedHash,
                           std::equal_to<>>
            pending_setups;
        // (expiry, peer identity text) of each session a set-up placed in
        // `sessions`, earliest first.
        std::set<std::pair<session::SessionInstant, std::string>> session_expiries;
    } state;
};

// A manager for `identity` with empty tables; a registry refusing its
// limits is returned as Registry.
std::expected<std::shared_ptr<PeerSessionManager>, session::PeerSessionError> new_peer_session_manager(
    std::shared_ptr<const crypto::IdentityKey> identity, std::shared_ptr<platform::runtime::Clock> clock);
std::expected<std::shared_ptr<PeerSessionManager>, session::PeerSessionError> new_peer_session_manager(
    std::shared_ptr<const crypto::IdentityKey> identity);

// One control message `peer` sent: a challenge request or an establishment
// is answered from the registry (the reply to send back), a challenge or a
// confirmation completes this identity's set-up with the peer (no reply).
std::expected<std::optional<std::vector<std::uint8_t>>, session::PeerSessionError> handle_peer_session_control(
    PeerSessionManager& manager, const session::AuthenticatedPeer& peer, std::span<const std::uint8_t> control);

// Removes the peer's session and cancels a set-up in progress with it;
// whether there was either.
std::expected<bool, session::PeerSessionError> drop_peer_session(PeerSessionManager& manager, std::string_view peer);

// The peer's session while it is usable for sending (its counter below 2^22,
// its expiry ahead); none otherwise. Takes no lock beyond a shard's read
// lock and allocates nothing.
std::shared_ptr<session::AuthenticatedSession> usable_peer_session(const PeerSessionManager& manager,
                                                                   std::string_view peer);

// Whether `held` is still the peer's session (the same object) and usable.
bool peer_session_still_valid(const PeerSessionManager& manager, std::string_view peer,
                              const std::shared_ptr<session::AuthenticatedSession>& held);

std::optional<session::SessionInstant> peer_session_expiry(const PeerSessionManager& manager, std::string_view peer);

// A session a peer established with this identity, by its id.
std::expected<std::shared_ptr<session::AuthenticatedSession>, session::PeerSessionError> require_active_session(
    const PeerSessionManager& manager, const session::Bytes32& session_id);

session::PeerSessionError box_peer_session_error(session::SessionEstablishmentError error);

}  // namespace korvane::relay::circuit
