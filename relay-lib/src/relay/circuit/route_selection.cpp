/*
 * Finds the circuit for a send from an owner to a target, reusing the route's lease where it can.
 * `select_target_route` first tries the cached lease in place, then builds the full request; an
 * explicit circuit is merely checked against the target's relays. Otherwise `select_with_key`
 * takes the route key's balancer mutex and `select_locked` reads the cache again, hands a usable
 * lease to `reevaluate_route_lease` or narrows the candidates for the balancer. The generations
 * are read before candidates are collected and stamped on the lease, so a change in between shows
 * up at the next selection.
 */
#include "relay/circuit/route_selection.hpp"

#include "relay/circuit/eligibility.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/route_balance.hpp"
#include "relay/circuit/route_observation.hpp"
#include "relay/crypto/blake3_hasher.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <vector>

namespace korvane::relay::circuit {
namespace {

using platform::runtime::Instant;
using Kind = RouteSelectionError::Kind;

// The usability verdict of a stored circuit for the request;
// `MissingCircuit` when it is not stored.
RouteIneligibility usability(const CircuitManager& manager, const RouteRequest& request, std::string_view id) {
    RouteIneligibility verdict = RouteIneligibility::MissingCircuit;
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        verdict = check_circuit_usable(manager, record, request.owner, request.target, request.target_relays);
    });
    return verdict;
}

// Nothing changed since the lease was evaluated and it is not due.
bool lease_unchanged(const CircuitManager& manager, const RouteLease& lease, std::uint64_t topology_generation,
                     std::uint64_t quality_generation) {
    // Compared for equality and not for order, so a lease stamped with newer values than the
    // caller read counts as changed too.
    if (lease.topology_generation != topology_generation || lease.quality_generation != quality_generation)
        return false;
    // A due time equal to now is already due. A lease without one never comes due by time alone.
    return !lease.reevaluate_at || *lease.reevaluate_at > manager.clock->now();
}

// The lease is unchanged and its circuit can still carry the route.
bool lease_is_current(const CircuitManager& manager, const RouteRequest& request, const RouteLease& lease,
                      std::uint64_t topology_generation, std::uint64_t quality_generation) {
    // The comparison of counters comes first, so a changed lease is turned down without looking up
    // its circuit.
    return lease_unchanged(manager, lease, topology_generation, quality_generation) &&
           usability(manager, request, lease.circuit_id) == RouteIneligibility::Eligible;
}

// Counts why no circuit could be scored, asking the eligible circuits that
// have not reached the target yet to verify again.
RouteSelectionError no_verified_circuit(CircuitManager& manager, const RouteRequest& request) {
    RouteSelectionError error = RouteSelectionError::of(Kind::NoVerifiedCircuit);
    // Gathered first and requested after the walk, so that no reverification starts while the
    // circuits are being iterated.
    std::vector<CircuitId> awaiting;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        // Judges the circuit by owner and relays only, so that circuits that have not verified the
        // target still get through to be counted.
        if (check_circuit_eligibility(manager, record, request.owner, request.target_relays) !=
            RouteIneligibility::Eligible)
            return;
        bool quarantined = false;
        manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
            quarantined = health.backoff_until.has_value() || health.held_targets.contains(request.target);
        });
        // Quarantine takes precedence: such a circuit is counted once and not asked to verify
        // again. One that is not quarantined and has verified the target enters neither count.
        if (quarantined) {
            ++error.quarantined;
        } else if (!record.verified_targets->contains(request.target)) {
            ++error.awaiting;
            awaiting.push_back(id);
        }
    });
    for (const CircuitId& id : awaiting)
        request_circuit_reverification(manager, id, false);
    return error;
}

// Needs a non-empty list, because the minimum is dereferenced unchecked. Relay counts of 3, 2 and
// 2 leave the two circuits with 2.
void keep_fewest_relays(std::vector<RouteCandidate>& candidates) {
    const std::uint64_t hops = std::ranges::min_element(candidates, {}, [](const RouteCandidate& c) {
                                   return c.score.relay_hops;
                               })->score.relay_hops;
    std::erase_if(candidates, [&](const RouteCandidate& c) { return c.score.relay_hops != hops; });
}

// Every candidate that some candidate of the list as given dominates goes.
void remove_dominated(std::vector<RouteCandidate>& candidates) {
    // The flags are complete before anything is erased, as erasing shifts the elements the scan
    // compares. The scan also meets the candidate itself, so `dominates` must be false for a score
    // against itself, or the whole list would go.
    std::vector<bool> dominated(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i)
        dominated[i] = std::ranges::any_of(
            candidates, [&](const RouteCandidate& other) { return dominates(other.score, candidates[i].score); });
    // Pairs flags with candidates by position, relying on `erase_if` testing each element once and
    // in order.
    std::size_t i = 0;
    std::erase_if(candidates, [&](const RouteCandidate&) { return dominated[i++]; });
}

// Keeps the candidates that share the least with the failed lease's circuit:
// first a different first relay, then the fewest of its relays (its last
// relay counting twice).
void diversify_from(const CircuitManager& manager, std::vector<RouteCandidate>& candidates,
                    const std::vector<dht::NodeRecord>& prior_path) {
    // The key of a candidate whose circuit left the pool after it was scored. It sorts behind
    // every stored circuit, yet if all have vanished they tie and all stay.
    constexpr std::uint64_t kVanished = std::numeric_limits<std::uint64_t>::max();
    // Views into `prior_path`, which must outlive them. Element 0 is not treated as a relay; with
    // fewer than two elements both views are empty and every stored candidate gets the same key.
    const std::string_view prior_first = prior_path.size() >= 2 ? prior_path[1].identity : std::string_view{};
    const std::string_view prior_last = prior_path.size() >= 2 ? prior_path.back().identity : std::string_view{};
    const auto is_prior_relay = [&](std::string_view identity) {
        // The `min` keeps the start within an empty path, where `begin() + 1` would be out of
        // range.
        return std::any_of(prior_path.begin() + std::min<std::size_t>(prior_path.size(), 1), prior_path.end(),
                           [&](const dht::NodeRecord& node) { return node.identity == identity; });
    };
    std::vector<std::pair<bool, std::uint64_t>> keys;
    keys.reserve(candidates.size());
    for (const RouteCandidate& candidate : candidates) {
        std::pair<bool, std::uint64_t> key{true, kVanished};
        manager.circuits.visit(candidate.circuit_id, [&](const CircuitRecord& record) {
            key = {false, 0};
            // False sorts before true, so a different first relay outweighs any number of shared
            // relays.
            if (record.path.size() >= 2 && !prior_first.empty()) key.first = record.path[1].identity == prior_first;
            for (std::size_t i = 1; i < record.path.size(); ++i) {
                const std::string_view relay = record.path[i].identity;
                if (is_prior_relay(relay)) ++key.second;
                // Comes on top of the count above. For a prior path O, A, B, C, the candidate O,
                // D, B, C scores {false, 3}, O, D, E, C scores {false, 2} and O, A, E, F scores
                // {true, 1}; the second is kept.
                if (!prior_last.empty() && relay == prior_last) ++key.second;
            }
        });
        keys.push_back(key);
    }
    // Needs at least one key, hence a non-empty candidate list. Every candidate that equals the
    // best key stays, which leaves the choice among them to the later steps.
    const auto best = std::ranges::min(keys);
    std::size_t i = 0;
    std::erase_if(candidates, [&](const RouteCandidate&) { return keys[i++] != best; });
}

// Keeps the candidates within the best delivery's budget class and margin,
// when every candidate has a delivery estimate.
void keep_best_deliveries(std::vector<RouteCandidate>& candidates) {
    // A single candidate without an estimate leaves the list untouched, since it could not be
    // compared with the others.
    if (candidates.empty() ||
        !std::ranges::all_of(candidates, [](const RouteCandidate& c) { return c.score.delivery.has_value(); }))
        return;
    const DeliveryCost* best = &*candidates.front().score.delivery;
    for (const RouteCandidate& candidate : candidates)
        if (delivery_order(*candidate.score.delivery, *best) < 0) best = &*candidate.score.delivery;
    // Copied out because `best` points into the vector, whose elements `erase_if` moves. With a
    // best cost of 1000 and a margin of 100, the candidates of the same budget class up to and
    // including 1100 stay.
    const bool over_budget = best->exceeds_staleness_budget;
    const CostDuration limit = saturating_add(best->expected, delivery_margin(*best));
    std::erase_if(candidates, [&](const RouteCandidate& c) {
        return c.score.delivery->exceeds_staleness_budget != over_budget || c.score.delivery->expected > limit;
    });
}

// The route's prior lease as the slow path finds it in the cache.
struct Prior {
    // Absent when the route has no lease yet, in which case `ineligibility` is absent as well.
    std::optional<RouteLease> lease;
    std::optional<RouteIneligibility> ineligibility;  // absent for a usable prior
};

// The slow path, under the route key's balancer mutex.
PublishResult select_locked(CircuitManager& manager, const RouteRequest& request, const RouteKey& key,
                            BalancerState& balancer, std::uint64_t topology_generation,
                            std::uint64_t quality_generation) {
    Prior prior;
    // Read again rather than taken from the caller: another selection may have published a lease
    // for this key while this one waited for the mutex.
    prior.lease = manager.route_leases.get(key);
    if (prior.lease) {
        const RouteIneligibility verdict = usability(manager, request, prior.lease->circuit_id);
        if (verdict != RouteIneligibility::Eligible) {
            prior.ineligibility = verdict;
        } else if (lease_is_current(manager, request, *prior.lease, topology_generation, quality_generation)) {
            // Returned without an observation, so a lease that another selection published is not
            // logged a second time.
            return PublishedLease{std::move(*prior.lease), std::nullopt};
        }
    }

    std::vector<RouteCandidate> candidates = collect_route_candidates(manager, request);
    // Goes ahead even with no candidates: a usable lease is then kept, and no circuit is built for
    // it.
    if (prior.lease && !prior.ineligibility)
        return reevaluate_route_lease(manager, key, *prior.lease, candidates, topology_generation, quality_generation);

    // Circuits are built only when no candidate exists at all. What the builds achieved is learned
    // from the second collection.
    if (candidates.empty()) {
        for (const std::string& relay : request.target_relays)
            build_ranked_route(manager, request.owner, relay);
        candidates = collect_route_candidates(manager, request);
        if (candidates.empty()) return std::unexpected(no_verified_circuit(manager, request));
    }
    // Comes before the dominance test, so a longer circuit is dropped even if its score would
    // dominate a shorter one. The list is not empty here, as that function requires.
    keep_fewest_relays(candidates);
    remove_dominated(candidates);
    // A lease that gets this far is unusable. One whose circuit was missing has no path to differ
    // from, and the circuit may also have left the pool since the verdict, hence the second test.
    if (prior.lease && prior.ineligibility != RouteIneligibility::MissingCircuit) {
        if (const auto record = manager.circuits.get(prior.lease->circuit_id))
            diversify_from(manager, candidates, record->path);
    }
    warn_if_all_candidates_stale(candidates);
    keep_best_deliveries(candidates);
    // The binary search below needs this order, and the balancer gets the same set of candidates
    // in the same order each time.
    std::ranges::sort(candidates, {}, &RouteCandidate::circuit_id);

    const std::optional<CircuitId> chosen = balance_route_circuit(balancer, candidates);
    if (!chosen) return std::unexpected(RouteSelectionError::of(Kind::NoEligibleRoute));
    std::optional<CandidateScore> score;
    // The score serves the change event alone; if the id is not found, the event shows "none".
    if (const auto found = std::ranges::lower_bound(candidates, *chosen, {}, &RouteCandidate::circuit_id);
        found != candidates.end() && found->circuit_id == *chosen)
        score = found->score;

    // A first lease, or one replacing an unusable lease, has no hold.
    RouteLease lease = new_route_lease(manager, *chosen, topology_generation, quality_generation);
    // Without this field `reevaluate_route_lease` sees the hold as over and lets a dominating
    // challenger take the route at once, with no streak.
    lease.established_at.reset();
    LeaseChange change;
    change.reason = prior.lease ? RouteReplacementReason::IneligiblePrior : RouteReplacementReason::InitialNoPrior;
    change.ineligibility = prior.ineligibility;
    // `old_score` stays empty, because the unusable lease is not scored on this path.
    change.old_lease = std::move(prior.lease);
    change.new_score = std::move(score);
    return publish_route_lease(manager, key, std::move(lease), std::move(change));
}

// The circuit of the pair's lease while the lease is current, as
// `lease_is_current` judges it, found without building the request: the
// lease is read in place and the circuit's attachment looked up for its
// last relay alone. None sends the caller the whole way.
std::optional<platform::text::SharedText> current_lease_circuit(CircuitManager& manager, const RouteKey& key,
                                                                std::string_view owner, std::string_view target) {
    // Both counters are read ahead of the lease. If a newer lease is stored in between, its stamps
    // differ from these values and the caller falls back to the full selection.
    const std::uint64_t topology_generation = manager.change_counter.load(std::memory_order_acquire);
    const std::uint64_t quality_generation = manager.quality_generation.load(std::memory_order_acquire);
    std::optional<platform::text::SharedText> circuit;
    // Copies the shared circuit id alone, not the whole lease. The usability check waits until the
    // visit is over.
    manager.route_leases.visit(key, [&](const RouteLease& lease) {
        if (lease_unchanged(manager, lease, topology_generation, quality_generation)) circuit = lease.circuit_id;
    });
    if (!circuit || !circuit_usable_for(manager, *circuit, owner, target)) return std::nullopt;
    return circuit;
}

std::expected<RouteLease, RouteSelectionError> select_with_key(CircuitManager& manager, const RouteRequest& request,
                                                               const RouteKey& key, std::optional<RouteLease> cached) {
    // Read once and handed down, so the check of the cached lease, the one under the mutex and the
    // stamp on a new lease all use the same values.
    const std::uint64_t topology_generation = manager.change_counter.load(std::memory_order_acquire);
    const std::uint64_t quality_generation = manager.quality_generation.load(std::memory_order_acquire);
    // The copy may be old when it arrives here; generations, due time and usability are all
    // checked before it is returned.
    if (cached && lease_is_current(manager, request, *cached, topology_generation, quality_generation))
        return std::move(*cached);

    // One balancer per route key, so selections for different routes do not wait for each other
    // here. The shared pointer keeps the mutex alive while it is held, whatever becomes of the map
    // entry.
    const std::shared_ptr<RouteBalancer> balancer =
        manager.route_balancers.get_or_insert_with(key, [] { return std::make_shared<RouteBalancer>(); });
    // The lambda bounds the lock's scope: the guard is gone before the change is logged below.
    PublishResult result = [&] {
        const std::lock_guard guard(balancer->lock);
        return select_locked(manager, request, key, balancer->state, topology_generation, quality_generation);
    }();
    result = log_route_lease_change(manager, std::move(result));
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->lease);
}

}  // namespace

RouteKey route_key(std::string_view owner, std::string_view target) {
    // The zero byte marks where the owner ends: without it, "ab" with "c" and "a" with "bc" would
    // hash the same bytes and share a lease.
    static constexpr std::array<std::uint8_t, 1> kSeparator{0};
    return crypto::Blake3Hasher().update(owner).update(kSeparator).update(target).finalize();
}

std::expected<platform::text::SharedText, RouteSelectionError> route_to_target_key(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::Difficulty& base_difficulty, const crypto::ParsedPublicKey& owner,
    std::optional<std::string_view> explicit_circuit) {
    // Parsed for validity only; the selection goes on with the text as given.
    if (const auto parsed = crypto::parse_circuit_target_identity(target); !parsed)
        return std::unexpected(RouteSelectionError::of(Kind::InvalidTarget, parsed.error().message()));
    return select_target_route(manager, target, payload_bytes, base_difficulty, owner, explicit_circuit);
}

std::expected<platform::text::SharedText, RouteSelectionError> select_target_route(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::Difficulty& base_difficulty, const crypto::ParsedPublicKey& owner,
    std::optional<std::string_view> explicit_circuit) {
    // Checked ahead of the cached lease, so a bad difficulty is refused even when a current lease
    // exists.
    if (const auto valid = pow::validate_difficulty(base_difficulty); !valid)
        return std::unexpected(
            RouteSelectionError::of(Kind::InvalidDifficulty, std::string(pow::to_string(valid.error()))));
    const RouteKey key = route_key(owner.text_view(), target);
    // An explicit circuit neither reads nor changes the route's lease.
    if (!explicit_circuit) {
        if (auto current = current_lease_circuit(manager, key, owner.text_view(), target)) return std::move(*current);
    }
    RouteRequest request{
        .owner = owner.text(),
        .target = std::string(target),
        .target_relays = target_attachment_relays(manager, target),
        .payload_bytes = payload_bytes,
        .base_difficulty = base_difficulty,
    };
    // Without an attachment relay there is no relay a circuit could end at, so nothing is
    // collected or built.
    if (request.target_relays.empty()) return std::unexpected(RouteSelectionError::of(Kind::NoTargetAttachment));
    if (explicit_circuit) {
        if (auto checked = check_explicit_route_circuit(manager, *explicit_circuit, request.target_relays); !checked)
            return std::unexpected(std::move(checked.error()));
        return platform::text::SharedText(*explicit_circuit);
    }
    // The cache is read afresh here, as the attempt above returned no lease, only that it could
    // not be used directly.
    auto lease = select_with_key(manager, request, key, manager.route_leases.get(key));
    if (!lease) return std::unexpected(std::move(lease.error()));
    return std::move(lease->circuit_id);
}

std::expected<void, RouteSelectionError> check_explicit_route_circuit(const CircuitManager& manager,
                                                                      std::string_view circuit_id,
                                                                      std::span<const std::string> target_relays) {
    // Holds unless the visit finds the circuit, so an id that is not stored is refused as
    // inactive.
    std::optional<Kind> refusal = Kind::CircuitInactive;
    manager.circuits.visit(circuit_id, [&](const CircuitRecord& record) {
        // Must precede the test below, since `back()` of an empty path is undefined.
        if (record.path.empty()) {
            refusal = Kind::CircuitWithoutTerminal;
        } else if (std::ranges::find(target_relays, record.path.back().identity) == target_relays.end()) {
            refusal = Kind::CircuitNotAtTarget;
        } else {
            refusal.reset();
        }
    });
    if (refusal) return std::unexpected(RouteSelectionError::of(*refusal, std::string(circuit_id)));
    return {};
}

std::expected<RouteLease, RouteSelectionError> select_route_lease(CircuitManager& manager, const RouteRequest& request,
                                                                  std::optional<RouteLease> cached) {
    // `cached` is a shortcut for a caller that already holds a copy. Passing none leads to the
    // balancer mutex, under which the stored lease is read anyway.
    return select_with_key(manager, request, route_key(request.owner, request.target), std::move(cached));
}

}  // namespace korvane::relay::circuit
