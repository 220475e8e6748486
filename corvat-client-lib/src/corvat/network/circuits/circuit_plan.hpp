// The circuit plan of the network layer: how many circuits each circuit
// target (a registered local identity that owns circuits) gets of the
// pool's budget, and one planning round over the circuit manager: the
// budget, the retirement sweep, trimming and filling every target to its
// quota, and a forced refresh of every target after the circuits changed
// since the last round.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/circuit/circuit_manager.hpp"

namespace korvane::corvat::network::circuits {

// `budget` shared among `targets` targets in their sorted order: budget ÷ n
// each, one more for each of the first (budget mod n); empty for none.
std::vector<std::uint64_t> target_quotas(std::uint64_t budget, std::size_t targets);

// One planning round for `targets` (identity key texts, in any order and
// possibly repeated):
// 1. the budget max(routing `max_circuits`, number of distinct targets, 1)
//    becomes the pool's capacity;
// 2. the planning epoch advances (saturating) and the circuits at their use
//    limit or lifetime are retired with it;
// 3. with no target, that is all;
// 4. each target's circuits beyond its quota are removed, then each target
//    short of its quota gets new ones (a round that removed circuits
//    signals the change once);
// 5. when the circuit change counter or the verified-circuit count differs
//    from what the last round saw (or no round saw any), every target is
//    provisioned again, forced, up to its quota.
void plan_target_circuits(relay::circuit::CircuitManager& circuits, std::span<const std::string> targets);

}  // namespace korvane::corvat::network::circuits
