// Keeping or replacing a route's usable lease, publishing leases and logging
// each change of circuit. A lease moves to a better circuit only after that
// circuit was the challenger of two evaluations at least 10 s apart, unless
// the lease is still its route's unproven first choice and the newcomer
// clearly dominates it. Runs inside route selection's slow path, with the
// route key's balancer mutex held, on the caller's task.
#pragma once

#include "relay/circuit/eligibility.hpp"
#include "relay/circuit/route_candidate.hpp"
#include "relay/circuit/route_lease.hpp"
#include "relay/circuit/route_selection_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::relay::circuit {

inline constexpr std::string_view kRouteLogTarget = "relay_lib::circuit::route";

// How long a new lease holds before it may move again, and how long a
// challenger must keep winning.
inline constexpr std::chrono::seconds kRouteHoldPeriod{10};
// Consecutive evaluations a challenger must win.
inline constexpr std::uint32_t kChallengerWins = 2;
// A lease without a delivery estimate is challenged only by circuits whose
// work, times this factor, is at most its own.
inline constexpr std::uint64_t kWorkAdvantageFactor = 8;

enum class RouteReplacementReason : std::uint8_t {
    InitialNoPrior = 0,
    IneligiblePrior = 1,
    InitialDominance = 2,
    SustainedImprovement = 3,
};

std::string_view to_string(RouteReplacementReason reason);

// Why a lease changed circuit, handed from the decision to its publication.
struct LeaseChange {
    RouteReplacementReason reason = RouteReplacementReason::InitialNoPrior;
    std::optional<RouteIneligibility> ineligibility;  // with IneligiblePrior
    std::optional<RouteLease> old_lease;
    std::optional<CandidateScore> old_score;
    std::optional<CandidateScore> new_score;
};

// What the change event tells about one lease.
struct LeaseDescription {
    CircuitId circuit_id;
    // Path element 1 while the circuit is stored with at least two elements.
    std::optional<std::string> first_hop;
    std::uint64_t topology_generation = 0;
    std::uint64_t quality_generation = 0;
};

// A published change, copied out for the event.
struct LeaseObservation {
    LeaseChange change;
    std::optional<LeaseDescription> old_lease;
    std::optional<CircuitId> cached_old_circuit_id;
    LeaseDescription new_lease;
    std::chrono::system_clock::time_point published_wall;
    platform::runtime::Instant published_at;
};

struct PublishedLease {
    RouteLease lease;
    std::optional<LeaseObservation> observation;  // only when the circuit changed
};

using PublishResult = std::expected<PublishedLease, RouteSelectionError>;

// A lease of `circuit_id` established now, with the given generations, no
// challenger and an empty prepared-route cell.
RouteLease new_route_lease(const CircuitManager& manager, CircuitId circuit_id, std::uint64_t topology_generation,
                           std::uint64_t quality_generation);

LeaseDescription describe_route_lease(const CircuitManager& manager, const RouteLease& lease);

// Stores `lease` under `key` while holding `insertion_lock`. Refused when its
// circuit left the pool. A change whose circuit the cache already holds was
// published by another selection and is dropped silently.
PublishResult publish_route_lease(CircuitManager& manager, const RouteKey& key, RouteLease lease,
                                  std::optional<LeaseChange> change);

// Emits "Authenticated route lease changed" for a published change; call
// with no lock held. Passes the result through.
PublishResult log_route_lease_change(const CircuitManager& manager, PublishResult result);

// The usable-prior branch of route selection: keeps `prior`'s circuit or
// replaces it by a sustained or dominant challenger among `candidates`, and
// publishes the outcome (unlogged). `topology_generation` and
// `quality_generation` are the ones the selection read at its start.
PublishResult reevaluate_route_lease(CircuitManager& manager, const RouteKey& key, const RouteLease& prior,
                                     std::span<const RouteCandidate> candidates, std::uint64_t topology_generation,
                                     std::uint64_t quality_generation);

// The best of the candidates from `first` on that dominate `incumbent`, by
// latency, then work, then circuit id, the earlier on a tie; null when none
// does.
const RouteCandidate* select_best_route_candidate(std::span<const RouteCandidate> candidates,
                                                  const RouteCandidate& incumbent, std::size_t first);

}  // namespace korvane::relay::circuit
