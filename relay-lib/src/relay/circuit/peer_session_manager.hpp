// The peer sessions of one registered local identity: the session in force
// with each peer, and the outgoing set-ups still waiting for a peer's
// answers. So far only the state a finished or withdrawn set-up edits
// (transport's `finish_session_setup` and `SessionSetupGuard`); one manager
// per local identity, shared by pointer with every task that sets up or
// uses its sessions.
//
// `sessions` is read under its own shard locks on the send and receive
// paths; `state.lock` guards the two small tables below it and is never
// held across a wait. A change to a peer's entry in `sessions` by a set-up
// is made while `state.lock` is held, so a second set-up with the same peer
// cannot slip in between.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/collections/sharded_map.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/authentication_flight.hpp"

namespace korvane::relay::circuit {

struct PeerSessionManager {
    // Peer identity text -> the session in force with that peer.
    platform::collections::ShardedMap<std::string, std::shared_ptr<session::AuthenticatedSession>> sessions;

    struct State {
        std::mutex lock;
        // Peer identity text -> the slot of the set-up in progress with it.
        std::unordered_map<std::string, std::shared_ptr<session::AuthenticationFlight>> pending_setups;
        // (expiry, peer identity text) of each session a set-up placed in
        // `sessions`, earliest first.
        std::set<std::pair<session::SessionInstant, std::string>> session_expiries;
    } state;
};

}  // namespace korvane::relay::circuit
