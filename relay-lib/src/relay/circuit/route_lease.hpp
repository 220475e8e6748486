// The remembered circuit of one route: route selection keeps, per owner and
// target, the circuit it chose, with the state of a challenger that competes
// to replace it, and the pool never evicts a circuit that a route remembers.
// The rules that keep or replace a lease are route_observation.hpp.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/sync/set_once.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/circuit/circuit_record.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvane::relay::circuit {

// BLAKE3 of the owner's identity text, one zero byte and the target's
// identity text.
using RouteKey = std::array<std::uint8_t, 32>;

// The outer route a lease's routed blocks travel, made by routed block
// preparation on first use and shared by every copy of the lease.
struct PreparedRoute;
using PreparedRouteCell = platform::sync::SetOnce<std::shared_ptr<const PreparedRoute>>;

struct RouteLease {
    // Shared, so that a selection hands the circuit to every send without
    // copying its text.
    platform::text::SharedText circuit_id;
    // The circuit competing to replace `circuit_id`, first seen at
    // `pending_since` and chosen `pending_count` evaluations in a row
    // (saturating).
    std::optional<CircuitId> pending_challenger;
    platform::runtime::Instant pending_since{};
    std::uint32_t pending_count = 0;
    // When the lease moved to its circuit by a replacement; absent for the
    // first lease of a route and for one that replaced an unusable lease.
    std::optional<platform::runtime::Instant> established_at;
    // From this instant on, route selection evaluates the lease again even
    // when nothing changed.
    std::optional<platform::runtime::Instant> reevaluate_at;
    std::shared_ptr<PreparedRouteCell> prepared_route;
    // The manager's `change_counter` and `quality_generation` at the last
    // evaluation.
    std::uint64_t topology_generation = 0;
    std::uint64_t quality_generation = 0;
};

}  // namespace korvane::relay::circuit
