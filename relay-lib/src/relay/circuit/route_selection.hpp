// Route selection: through which of the pool's circuits traffic from a local
// identity (the owner) to a target goes now. The choice is remembered per
// (owner, target) as a route lease, so repeated sends reuse one circuit
// until something that matters changes: while the pool's two generations
// stand still and the lease is not due for re-evaluation, a selection costs
// two counter reads, one table lookup and the usability check. Otherwise the
// circuits are scored, narrowed (fewest relays, no dominated circuit, away
// from a failed lease's relays, cheapest delivery) and balanced, or, when
// none qualifies, circuits toward the target's relays are requested and the
// caller is told to retry. Runs on the caller's task and never waits.
#pragma once

#include "relay/circuit/route_candidate.hpp"
#include "relay/circuit/route_lease.hpp"
#include "relay/circuit/route_selection_error.hpp"
#include "relay/crypto/identity_key.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::circuit {

// BLAKE3 of the owner's identity text, a zero byte and the target's text.
RouteKey route_key(std::string_view owner, std::string_view target);

// Parses the target identity, then `select_target_route`.
std::expected<platform::text::SharedText, RouteSelectionError> route_to_target_key(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::Difficulty& base_difficulty, const crypto::ParsedPublicKey& owner,
    std::optional<std::string_view> explicit_circuit);

// Checks the base difficulty and the target's relays; with an explicit
// circuit, checks that circuit and gives it, else selects through the
// route's lease and gives the lease's circuit id, shared rather than
// copied.
std::expected<platform::text::SharedText, RouteSelectionError> select_target_route(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::Difficulty& base_difficulty, const crypto::ParsedPublicKey& owner,
    std::optional<std::string_view> explicit_circuit);

// The circuit is stored, has a path, and its last relay is one of
// `target_relays`.
std::expected<void, RouteSelectionError> check_explicit_route_circuit(const CircuitManager& manager,
                                                                      std::string_view circuit_id,
                                                                      std::span<const std::string> target_relays);

// The route's lease: `cached` itself when it is still current (nothing
// changed, not due, its circuit usable), else the lease the slow path
// publishes. A change of circuit is logged once the locks are given up.
std::expected<RouteLease, RouteSelectionError> select_route_lease(CircuitManager& manager, const RouteRequest& request,
                                                                  std::optional<RouteLease> cached);

}  // namespace korvane::relay::circuit
