// The network manager's maintenance steps, which the circuit scheduler runs
// one at a time on its own task: the live relay links, verification of an
// identity's circuits (all of them staggered, or those due), forgetting
// peers unseen for a week, dropping circuits whose first relay is no longer
// connected, reporting circuits whose acknowledgements are overdue, and the
// periodic maintenance report. Each step posts its reports as log lines of
// the manager (`post_network_event`), each starting with the manager's
// `log_label` in square brackets; none fails.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "corvat/network/connection/relay_connection.hpp"
#include "platform/hashing/siphash.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/dht/node_record.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// A peer of the directory unseen for longer than this is forgotten.
inline constexpr std::chrono::seconds kStalePeerAge{604'800};

// Authenticated relay identity -> its live connection.
using RelayLinks = std::unordered_map<std::string, std::shared_ptr<connection::RelayConnection>,
                                      platform::hashing::KeyedHash, std::equal_to<>>;

// Every pool connection whose QUIC connection is alive, by the relay
// identity its channel handshake proved (none yet: left out); of two with
// one identity, the one met later.
RelayLinks live_relay_links(const NetworkManager& manager);

// Starts one staggered verification of every circuit of the identity
// (`node` is its record) whose first relay is linked, leaving alone those
// that carry live traffic now, and posts "[{}] PING verification: {}
// circuit(s) staggered, {} carrying live traffic left undisturbed".
void stagger_ping_verification(NetworkManager& manager,
                               const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                               const relay::dht::NodeRecord& node, const RelayLinks& links);

// Starts a verification of each of the identity's circuits due for one now
// through a linked relay (at most `limit`): those awaiting authentication,
// and those last checked at least `retest_age` ago. Posts "[{}] Verifying {}
// circuit(s) awaiting authentication or re-test" when there is one.
void verify_pending_circuits(NetworkManager& manager, const std::shared_ptr<const relay::crypto::IdentityKey>& identity,
                             const relay::dht::NodeRecord& node, const RelayLinks& links,
                             std::optional<std::size_t> limit, platform::runtime::Duration retest_age);

// Forgets every peer whose last sighting lies more than 604,800 whole
// seconds before `now` (the manager's clock in the first form) and posts
// "[{}] Expired {} stale peers (>{}d unseen)" when any went.
void expire_stale_peers(NetworkManager& manager);
void expire_stale_peers(NetworkManager& manager, platform::runtime::Instant now);

// Plans the targets' circuits (`plan_target_circuits`), then removes every
// circuit whose first relay has no live link and posts "[{}] Removed {}
// circuit(s) without a live first-hop relay" when any went.
void retire_circuits_without_first_hop(NetworkManager& manager, std::span<const std::string> targets);

// Posts "[{}] ROUTE SUSPECT: circuit {} to {} exceeded its acknowledgement
// timeout; {}" for every circuit and target the acknowledgement sweep
// found overdue now.
void report_route_suspects(NetworkManager& manager);

// Posts "[{}] Maintenance: {} active authenticated circuits, {} failed
// verification(s) since last report" (taking the failures counted since
// the last report), "[{}] Listener callbacks dropped={} failed={}" while
// either counter is not 0, and tells every identity's listener the circuit
// count (`CircuitCount`).
void report_maintenance(NetworkManager& manager);

}  // namespace korvane::corvat::network
