// Circuit provisioning: new circuits for one local identity (the owner)
// until it has its share of the pool. Terminal relays are chosen from the
// route graph, a cheapest path to each is planned from the owner, the paths
// are spread over different first relays and different middle relays, and
// the chosen ones are registered (never verified here). The network layer's
// planner runs it for every registered identity each planning round.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// The routing setting `min_required_bps` as the least link capacity a path
// may use: negative or not a number gives 0, 2^64 or more the largest value.
std::uint64_t min_link_capacity(const config::NetworkConfig& config);

// One cheapest path from `owner` to `terminal` in the route graph, as the
// nodes' records (owner first): at most the manager's `max_hops` links and
// at least its `min_hops`, each link at least `min_link_capacity`; the first
// relay in `allowed_first_relays` (null: any) and holding a difficulty
// policy; no relay of `avoided_relays` after the first but the terminal;
// every node after the owner with a usable address and every one before the
// terminal a relay. Takes `route_graph_lock` for reading; none when no such
// path exists.
std::optional<std::vector<dht::NodeRecord>> plan_candidate_path(const CircuitManager& manager, std::string_view owner,
                                                                std::string_view terminal,
                                                                const routing::IdentitySet* allowed_first_relays,
                                                                const routing::IdentitySet* avoided_relays);

// Plans paths for the owner and registers them: one to each terminal relay
// it has no verified circuit to yet, then more spread over other first
// relays. Unless `force`, does nothing when the owner already has `quota`
// live circuits or the pool is full, and stops registering once either
// holds; with `force` every planned path is registered as a planned
// replacement. Paths of the owner's retired or backed-off circuits are not
// proposed again. Returns `change_counter` as read at the end.
std::uint64_t provision_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t quota,
                                       bool force);

// Provisions (unforced) when the owner has fewer than `quota` live circuits.
void ensure_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t quota);

}  // namespace korvane::relay::circuit
