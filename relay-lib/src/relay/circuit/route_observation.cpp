/*
 * Keeps a route's lease on its circuit or moves it to a better one, then stores and logs the
 * outcome. `reevaluate_route_lease` finds the current circuit among the candidates, asks
 * `delivery_challenger` or `work_challenger` for a rival and ends each branch in
 * `publish_route_lease`, even when the circuit stays, because the challenger's streak lives in the
 * stored lease between evaluations. Publishing works under `insertion_lock` and copies out what
 * the event needs, so that `log_route_lease_change` can format it later without that lock.
 */
#include "relay/circuit/route_observation.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace korvane::relay::circuit {
namespace {

using platform::runtime::Instant;
using u128 = unsigned __int128;

// The text of an absent event field.
constexpr std::string_view kAbsent = "none";

// Unknown latency sorts before every known one.
std::weak_ordering unknown_first(const std::optional<u128>& a, const std::optional<u128>& b) {
    // Two absent latencies are equal here, so past this line at most one side is empty and the
    // last line dereferences two known values.
    if (a == b) return std::weak_ordering::equivalent;
    if (!a) return std::weak_ordering::less;
    if (!b) return std::weak_ordering::greater;
    return *a < *b ? std::weak_ordering::less : std::weak_ordering::greater;
}

// The opposite convention to `unknown_first`: a missing latency becomes the largest value and
// sorts last.
u128 known(const std::optional<u128>& latency) {
    return latency.value_or(std::numeric_limits<u128>::max());
}

// The incumbent has a delivery estimate: the best other unheld candidate
// with one, when it is better by more than the incumbent's margin or
// within the budget the incumbent exceeds.
const RouteCandidate* delivery_challenger(std::span<const RouteCandidate> candidates, const RouteCandidate& incumbent) {
    // Dereferenced unchecked: the caller must have seen that the incumbent has a delivery
    // estimate.
    const DeliveryCost& held_cost = *incumbent.score.delivery;
    const RouteCandidate* best = nullptr;
    for (const RouteCandidate& candidate : candidates) {
        // The incumbent is recognised by address, so it must be an element of `candidates` and not
        // a copy of one.
        if (&candidate == &incumbent || candidate.score.held || !candidate.score.delivery) continue;
        if (best == nullptr) {
            best = &candidate;
            continue;
        }
        const auto order = delivery_order(*candidate.score.delivery, *best->score.delivery);
        // Equal costs go to the smaller circuit id, which keeps the choice independent of the
        // order of the candidates.
        if (order < 0 || (order == 0 && candidate.circuit_id < best->circuit_id)) best = &candidate;
    }
    if (best == nullptr) return nullptr;
    const DeliveryCost& cost = *best->score.delivery;
    // Coming within the budget is enough by itself; the margin counts only between two circuits of
    // the same budget class. With a held cost of 1000 and a margin of 100, a rival at 899 wins and
    // one at 900 does not.
    if (!cost.exceeds_staleness_budget && held_cost.exceeds_staleness_budget) return best;
    if (cost.exceeds_staleness_budget == held_cost.exceeds_staleness_budget &&
        saturating_add(cost.expected, delivery_margin(held_cost)) < held_cost.expected)
        return best;
    // Also the end for a rival over the budget while the incumbent is within it, however low its
    // expected cost.
    return nullptr;
}

// The incumbent has no delivery estimate: the cheapest other unheld
// candidate with an eighth of its work or less, else the best dominating one.
const RouteCandidate* work_challenger(std::span<const RouteCandidate> candidates, const RouteCandidate& incumbent) {
    const RouteCandidate* best = nullptr;
    for (const RouteCandidate& candidate : candidates) {
        if (&candidate == &incumbent || candidate.score.held) continue;
        std::uint64_t scaled = 0;
        // An overflowing product is capped at the maximum, since a wrapped one could look small
        // and pass the test below. Against an incumbent with work 800, a candidate with 100
        // qualifies (800) and one with 101 does not (808).
        if (__builtin_mul_overflow(candidate.score.authenticated_work, kWorkAdvantageFactor, &scaled))
            scaled = std::numeric_limits<std::uint64_t>::max();
        if (scaled > incumbent.score.authenticated_work) continue;
        if (best == nullptr) {
            best = &candidate;
            continue;
        }
        auto order = candidate.score.authenticated_work <=> best->score.authenticated_work;
        std::weak_ordering by = order;
        // Equal work is decided by latency, with an unknown one ahead, and then by the smaller
        // circuit id.
        if (by == 0) by = unknown_first(candidate.score.latency_us, best->score.latency_us);
        if (by < 0 || (by == 0 && candidate.circuit_id < best->circuit_id)) best = &candidate;
    }
    if (best != nullptr) return best;
    // No candidate had the work advantage, so the whole list is searched again, this time for
    // dominance over the incumbent.
    return select_best_route_candidate(candidates, incumbent, 0);
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? *value : std::string(kAbsent);
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
    return value ? platform::diag::number(*value) : std::string(kAbsent);
}

std::string score_text(const std::optional<CandidateScore>& score) {
    return score ? debug_form(*score) : std::string(kAbsent);
}

}  // namespace

std::string_view to_string(RouteReplacementReason reason) {
    switch (reason) {
        case RouteReplacementReason::InitialNoPrior: return "InitialNoPrior";
        case RouteReplacementReason::IneligiblePrior: return "IneligiblePrior";
        case RouteReplacementReason::InitialDominance: return "InitialDominance";
        case RouteReplacementReason::SustainedImprovement: return "SustainedImprovement";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new reason is not named above.
    return "Unknown";
}

RouteLease new_route_lease(const CircuitManager& manager, CircuitId circuit_id, std::uint64_t topology_generation,
                           std::uint64_t quality_generation) {
    RouteLease lease;
    lease.circuit_id = std::move(circuit_id);
    // Starts the hold period. A caller whose lease should have none clears this field afterwards.
    lease.established_at = manager.clock->now();
    // A cell of its own, because copies of a lease share the pointer: taking over the old lease's
    // cell would carry along the route prepared for the former circuit.
    lease.prepared_route = std::make_shared<PreparedRouteCell>();
    lease.topology_generation = topology_generation;
    lease.quality_generation = quality_generation;
    return lease;
}

LeaseDescription describe_route_lease(const CircuitManager& manager, const RouteLease& lease) {
    LeaseDescription description;
    description.circuit_id = lease.circuit_id;
    // An old lease may name a circuit that has left the pool. The first hop then stays absent,
    // while id and generations still come from the lease.
    manager.circuits.visit(lease.circuit_id, [&](const CircuitRecord& record) {
        if (record.path.size() >= 2) description.first_hop = record.path[1].identity;
    });
    description.topology_generation = lease.topology_generation;
    description.quality_generation = lease.quality_generation;
    return description;
}

PublishResult publish_route_lease(CircuitManager& manager, const RouteKey& key, RouteLease lease,
                                  std::optional<LeaseChange> change) {
    // Held to the end, so that the presence check, the comparison with the cached lease and the
    // insert are one step for everyone who takes this lock.
    const std::lock_guard guard(manager.insertion_lock);
    if (!manager.circuits.contains(lease.circuit_id))
        return std::unexpected(RouteSelectionError::of(RouteSelectionError::Kind::SelectedCircuitRemoved));
    std::optional<LeaseObservation> observation;
    if (change) {
        // Read before the insert below overwrites it. The cached lease can differ from
        // `change->old_lease`, which is the one the decision was based on, so the event reports
        // both.
        const std::optional<RouteLease> cached = manager.route_leases.get(key);
        if (!cached || cached->circuit_id != lease.circuit_id) {
            observation.emplace();
            if (change->old_lease) observation->old_lease = describe_route_lease(manager, *change->old_lease);
            if (cached) observation->cached_old_circuit_id = cached->circuit_id;
            observation->new_lease = describe_route_lease(manager, lease);
            // Moved last, because the description of the old lease above still reads from
            // `change`.
            observation->change = std::move(*change);
        }
    }
    // Stored in every case that gets here: a kept lease brings new generations and challenger
    // state, and a change dropped above loses its event but not its lease. Inserted as a copy,
    // since the result returns the lease too.
    manager.route_leases.insert(key, lease);
    if (observation) {
        // Two clocks for two uses: the wall time stamps the event, and the manager's clock gives
        // the start from which the delay until logging is measured.
        observation->published_wall = std::chrono::system_clock::now();
        observation->published_at = manager.clock->now();
    }
    return PublishedLease{std::move(lease), std::move(observation)};
}

PublishResult log_route_lease_change(const CircuitManager& manager, PublishResult result) {
    // Errors and publications without a change of circuit pass through unlogged.
    if (!result || !result->observation) return result;
    const LeaseObservation& seen = *result->observation;
    // Asked before any text is built, so a disabled level costs no formatting.
    if (!platform::logging::enabled(kRouteLogTarget, platform::logging::Level::info)) return result;
    namespace diag = platform::diag;
    using platform::logging::field;
    // A wall clock set before 1970 gives a negative count, which is logged as "none".
    const auto since_epoch = seen.published_wall.time_since_epoch();
    const std::optional<std::string> wall_ns =
        since_epoch.count() < 0
            ? std::nullopt
            : std::optional(diag::number(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
    // Clamped at zero, should the clock read earlier than at publication.
    const auto to_emission = std::max(manager.clock->now() - seen.published_at, platform::runtime::Duration{});
    const std::optional<LeaseDescription>& old = seen.old_lease;
    const LeaseDescription& fresh = seen.new_lease;
    KLOG_INFO(
        kRouteLogTarget, "Authenticated route lease changed", field("publication_unix_ns", optional_text(wall_ns)),
        field("publication_to_emission_ns",
              diag::number(std::chrono::duration_cast<std::chrono::nanoseconds>(to_emission).count())),
        field("reason", to_string(seen.change.reason)),
        field("ineligibility", seen.change.ineligibility ? to_string(*seen.change.ineligibility) : kAbsent),
        field("old_circuit_id", old ? old->circuit_id : std::string(kAbsent)),
        field("old_first_hop", old ? optional_text(old->first_hop) : std::string(kAbsent)),
        field("old_topology_generation", optional_number(old ? std::optional(old->topology_generation) : std::nullopt)),
        field("old_quality_generation", optional_number(old ? std::optional(old->quality_generation) : std::nullopt)),
        field("cached_old_circuit_id", optional_text(seen.cached_old_circuit_id)),
        field("new_circuit_id", fresh.circuit_id), field("new_first_hop", optional_text(fresh.first_hop)),
        field("topology_generation", fresh.topology_generation), field("quality_generation", fresh.quality_generation),
        field("old_score", score_text(seen.change.old_score)), field("new_score", score_text(seen.change.new_score)));
    return result;
}

const RouteCandidate* select_best_route_candidate(std::span<const RouteCandidate> candidates,
                                                  const RouteCandidate& incumbent, std::size_t first) {
    const RouteCandidate* best = nullptr;
    // A `first` at or past the end leaves the loop empty and the result null.
    for (std::size_t i = first; i < candidates.size(); ++i) {
        const RouteCandidate& candidate = candidates[i];
        if (!dominates(candidate.score, incumbent.score)) continue;
        if (best != nullptr) {
            // Latency outweighs work here: 40 us with work 900 beats 50 us with work 10. A
            // candidate of unknown latency loses to any with a lower known one.
            const auto key = [](const RouteCandidate& c) {
                return std::tuple(known(c.score.latency_us), c.score.authenticated_work);
            };
            const auto order = key(candidate) <=> key(*best);
            if (order > 0 || (order == 0 && candidate.circuit_id >= best->circuit_id)) continue;
        }
        best = &candidate;
    }
    return best;
}

PublishResult reevaluate_route_lease(CircuitManager& manager, const RouteKey& key, const RouteLease& prior,
                                     std::span<const RouteCandidate> candidates, std::uint64_t topology_generation,
                                     std::uint64_t quality_generation) {
    const Instant now = manager.clock->now();
    // The lease's circuit may be usable and still be absent from the candidates. There is then no
    // score to compare with, so no challenger is sought and the lease is kept.
    const auto incumbent = std::ranges::find(candidates, prior.circuit_id, &RouteCandidate::circuit_id);
    const RouteCandidate* current = incumbent == candidates.end() ? nullptr : &*incumbent;
    // A lease without `established_at` has no hold to wait for. One established at 100 s is held
    // at 109 s and free from 110 s on.
    const bool hold_elapsed = !prior.established_at || now >= *prior.established_at + kRouteHoldPeriod;

    const RouteCandidate* challenger = nullptr;
    if (current != nullptr)
        challenger =
            current->score.delivery ? delivery_challenger(candidates, *current) : work_challenger(candidates, *current);
    warn_if_all_candidates_stale(candidates);

    // Starts as a full copy, so the prepared route, the hold and the challenger's streak survive
    // unless a branch below changes them. The generations date from before the candidates were
    // collected, so a change made meanwhile leads to another evaluation.
    RouteLease kept = prior;
    kept.topology_generation = topology_generation;
    kept.quality_generation = quality_generation;
    // Call only with a challenger: it is dereferenced here. The new lease begins its own hold and
    // carries no pending challenger.
    const auto switch_to = [&](RouteReplacementReason reason) {
        LeaseChange change;
        change.reason = reason;
        change.old_lease = prior;
        if (current != nullptr) change.old_score = current->score;
        change.new_score = challenger->score;
        return publish_route_lease(
            manager, key, new_route_lease(manager, challenger->circuit_id, topology_generation, quality_generation),
            std::move(change));
    };

    if (challenger == nullptr) {
        // An evaluation without a challenger breaks the streak. With no due time either, only a
        // change of generation brings the next evaluation.
        kept.pending_challenger.reset();
        kept.pending_count = 0;
        kept.reevaluate_at.reset();
        return publish_route_lease(manager, key, std::move(kept), std::nullopt);
    }
    // `current` is not null here, as a challenger is sought only against a current circuit.
    if (!prior.established_at && dominates(challenger->score, current->score))
        return switch_to(RouteReplacementReason::InitialDominance);
    if (!hold_elapsed) {
        // The win is not counted during the hold; the lease just comes due when the hold ends. A
        // lease established at 0 s first notes a challenger at 10 s and can move at 20 s at the
        // earliest.
        kept.reevaluate_at = *prior.established_at + kRouteHoldPeriod;
        return publish_route_lease(manager, key, std::move(kept), std::nullopt);
    }
    // An empty `pending_challenger` equals no id, so a first challenger takes the other branch.
    if (prior.pending_challenger == challenger->circuit_id) {
        if (kept.pending_count != std::numeric_limits<std::uint32_t>::max()) ++kept.pending_count;
        const Instant sustained_at = prior.pending_since + kRouteHoldPeriod;
        // Both count and time must suffice. A challenger first seen at 5 s that wins again at 9 s
        // has two wins but must wait; the lease comes due at 15 s, where another win moves it.
        if (kept.pending_count >= kChallengerWins && now >= sustained_at)
            return switch_to(RouteReplacementReason::SustainedImprovement);
        kept.reevaluate_at = std::max(now, sustained_at);
    } else {
        // A different challenger starts from one win, and the former one loses its streak even if
        // it returns later.
        kept.pending_challenger = challenger->circuit_id;
        kept.pending_since = now;
        kept.pending_count = 1;
        kept.reevaluate_at = now + kRouteHoldPeriod;
    }
    return publish_route_lease(manager, key, std::move(kept), std::nullopt);
}

}  // namespace korvane::relay::circuit
