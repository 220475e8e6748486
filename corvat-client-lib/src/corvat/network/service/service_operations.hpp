// What the VPN service asks of the network manager once it has registered
// its identity: the mesh engine starts the identity's work and the
// manager's own after attaching its receive handler and waits for a relay;
// the Home admission renewal refreshes the relay connections and forgets
// the routes asked for lately when the path to the host stopped working;
// Home sharing replaces the identities the device hears and checks that a
// frame came over a live peer session. Each operation is a thin step over
// the manager's own tables, notifiers and tasks: nothing here keeps state of
// its own, and nothing runs unless one of them is called.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/peer_session_operations.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// Starts the work the registered identity `key` needs on the relays, its
// route announcement: relays already connected confirm its route, and each
// relay that connects later confirms it as it comes. The service calls it
// after attaching the identity's receive handler, so nothing arrives before
// the handler is in place. True when this call started it; false, doing
// nothing, when the identity is not registered or this registration's work
// was started before (a new registration of the identity starts afresh).
bool start_identity_receive_task(const std::shared_ptr<NetworkManager>& manager, std::string_view key);

// Starts the manager's background work, its scheduler: from then on it
// connects relays, plans and verifies circuits and reports readiness on its
// own, until the manager shuts down or goes. True when this call started
// it; false, doing nothing, once started.
bool start_network_background(const std::shared_ptr<NetworkManager>& manager);

// Refreshes the relay connections and returns at once: the connections
// found closed leave the pool, the failures that hold relays back are
// forgotten, the scheduler is woken to refill the pool, and unless a
// refresh already runs one starts that probes every remaining connection
// and closes those whose relay no longer answers. The caller then waits for
// a connected relay (`connected_relay_count`, or the events of its
// listener).
void request_relay_refresh(const std::shared_ptr<NetworkManager>& manager);
// The same operation under the name the admission renewal's refresh worker
// calls; it then waits until `connected_relay_names` is not empty.
inline void trigger_relay_refresh(const std::shared_ptr<NetworkManager>& manager) {
    request_relay_refresh(manager);
}

// Forgets which identities asked for circuits lately, so that the next
// send that finds no route asks the relays for one at once, and wakes the
// scheduler's maintenance once.
void reset_network_route_cache(NetworkManager& manager);

// The relays connected now, each live connection once by its first name in
// byte order, sorted; empty when none is.
std::vector<std::string> connected_relay_names(const NetworkManager& manager);
// How many that is; never fails.
std::size_t connected_relay_count(const NetworkManager& manager);

// Replaces whom the registered identity `key` hears: from now on only the
// identities in `members` (none when it is empty or null) reach it; its
// other access lists stay as they were. Done under the identity table's
// lock, so every receive path sees either the old set or the new one.
// False, keeping nothing, when the identity is not registered.
bool set_identity_member_access(NetworkManager& manager, std::string_view key,
                                std::shared_ptr<const std::set<std::string>> members);

// The live peer session a message came over, looked up by the endpoint
// record it carried (`ReceivedMessage::session`): found while it is still
// the identity's active session with `peer` with the same id, peer, kind,
// context and expiry, and that expiry lies ahead. None when `peer` is not
// the text of a 32-byte key, when no such session is held (dropped,
// replaced or expired); StateUnavailable ("Peer session state is
// unavailable") when the identity is not registered. Takes only the shard
// locks of the lookups and never waits.
std::expected<std::optional<ResolvedPeerSession>, relay::session::PeerSessionError> resolve_live_peer_endpoint(
    const NetworkManager& manager, std::string_view key, std::string_view peer, const PreparedPeerSession& endpoint);
// The same lookup under the name Home sharing calls when it checks that a
// frame came over the live session with its Home peer.
inline std::expected<std::optional<ResolvedPeerSession>, relay::session::PeerSessionError>
find_peer_session_at_endpoint(const NetworkManager& manager, std::string_view key, std::string_view peer,
                              const PreparedPeerSession& endpoint) {
    return resolve_live_peer_endpoint(manager, key, peer, endpoint);
}

}  // namespace korvane::corvat::network
