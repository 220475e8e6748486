// The circuit difficulty balancer: when route selection has narrowed a new
// lease down to equally acceptable circuits, it spreads the successive new
// leases of one route over them in proportion to how cheap each is in proof
// of work (half the work, twice the leases). A smooth weighted round-robin
// whose weights persist per route key between selections.
#pragma once

#include "platform/hashing/siphash.hpp"
#include "relay/circuit/route_candidate.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace korvane::relay::circuit {

// Each offered circuit's current weight; a circuit not in the map is at 0.
struct BalancerState {
    std::unordered_map<CircuitId, __int128, platform::hashing::KeyedHash, std::equal_to<>> current;
};

// One route key's balancer. Its mutex serialises the route's slow-path
// selections; the state is only touched under it.
struct RouteBalancer {
    std::mutex lock;
    BalancerState state;
};

// Picks one of `candidates` (sorted by circuit id): each gains its weight
// 10^6 × cheapest work / its work (between 1 and 10^6), the one with the
// most wins (ties: lower latency, then smaller id) and pays the total back.
// Circuits no longer offered are forgotten. None for an empty list.
std::optional<CircuitId> balance_route_circuit(BalancerState& state, std::span<const RouteCandidate> candidates);

}  // namespace korvane::relay::circuit
