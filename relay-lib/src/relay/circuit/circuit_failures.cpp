#include "relay/circuit/circuit_failures.hpp"

#include "relay/circuit/circuit_queries.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/crypto/blake3_hasher.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMinRttVariation = 1ms;

template <class T>
void add_saturating(T& counter) {
    if (counter != std::numeric_limits<T>::max()) ++counter;
}

// `now` - `window`, or `now` itself when that cannot be represented.
Instant cutoff_before(Instant now, Duration window) {
    if (now.time_since_epoch() < Duration::min() + window) return now;
    return now - window;
}

void notify_failures(CircuitManager& manager) {
    manager.reverify_notify.notify_one();
    manager.usability_notify.notify_one();
}

std::uint64_t fail_circuits(CircuitManager& manager, const std::vector<CircuitId>& ids,
                            std::optional<std::string_view> blamed) {
    const Instant now = manager.clock->now();
    std::uint64_t failed = 0;
    for (const CircuitId& id : ids) {
        if (record_circuit_failure(manager, id, now, blamed)) ++failed;
    }
    if (failed > 0) notify_failures(manager);
    return failed;
}

bool probe_in_flight(const CircuitHealth& health, Instant now) {
    return health.probe_started_at && now - *health.probe_started_at < health.probe_timeout;
}

// Whether some circuit outside `affected` is live, verified for its owner
// and not in back-off.
bool healthy_circuit_outside(const CircuitManager& manager, const std::vector<CircuitId>& affected) {
    bool found = false;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired || record.path.empty() || std::ranges::find(affected, id) != affected.end()) return true;
        if (!record.verified_targets->contains(record.path.front().identity)) return true;
        bool backed_off = false;
        manager.circuit_health.visit(
            id, [&](const CircuitHealth& health) { backed_off = health.backoff_until.has_value(); });
        found = !backed_off;
        return !found;
    });
    return found;
}

// What the probe query needs of one circuit, read under its shard's lock.
struct ProbeCandidate {
    CircuitId id;
    std::string owner;
    std::string first_relay;
    std::string last_relay;
    Instant created_at{};
    bool owner_verified = false;
};

}  // namespace

bool probe_filter_accepts(const HealthFilter& filter, const CircuitRecord& record) {
    return record.path.size() >= 2 && !filter.owners.empty() && !filter.first_relays.empty() &&
           filter.owners.contains(record.path[0].identity) && filter.first_relays.contains(record.path[1].identity);
}

Duration probe_round_trip_timeout(const RttEstimate& rtt, Duration setup_timeout) {
    if (!rtt.has_sample()) return setup_timeout;
    // has_sample(): rttvar holds a value.
    const Duration rto = saturating_add(rtt.srtt, std::max(saturating_mul(*rtt.rttvar, 4), kMinRttVariation));
    if (rto < 1s) return 1s;
    return std::min(rto, setup_timeout);
}

bool record_circuit_failure(CircuitManager& manager, std::string_view id, Instant now,
                            std::optional<std::string_view> blamed) {
    return health_record_for(manager, id, [&](CircuitHealth& health) {
        add_saturating(health.failure_count);
        health.last_failure_at = now;
        health.backoff_until = now + failure_backoff_length(health.failure_count);
        if (blamed) health.blamed_nodes.emplace(*blamed);
        health.verification_failures = 0;
        health.held_targets.clear();
        health.suspect_targets.clear();
        for (auto& [target, delivery] : health.targets)
            delivery.outstanding.clear();
    });
}

void record_verification_failure(CircuitManager& manager, std::string_view id) {
    const Instant now = manager.clock->now();
    const Duration setup_timeout = circuit_setup_timeout(manager);
    bool escalate = false;
    const bool known = health_record_for(manager, id, [&](CircuitHealth& health) {
        add_saturating(health.verification_failures);
        if (health.verification_failures >= kSuspectFailureThreshold && !health.suspect_targets.empty()) {
            escalate = true;
            return;
        }
        const std::uint32_t doublings = std::min(health.verification_failures, kMaxProbeTimeoutDoublings);
        health.probe_timeout =
            saturating_mul(probe_round_trip_timeout(health.rtt, setup_timeout), std::uint64_t{1} << doublings);
        health.probe_started_at = now;
        health.probe_state = ProbeState::reverify_wanted;
    });
    if (!known) return;
    if (!escalate) {
        manager.health_notify.notify_one();
        return;
    }
    if (record_circuit_failure(manager, id, manager.clock->now(), std::nullopt)) notify_failures(manager);
}

void record_verification_path_failure(CircuitManager& manager, std::string_view id, Instant started) {
    std::optional<Instant> last_verified;
    {
        const std::lock_guard guard(manager.last_verified_at.lock);
        last_verified = manager.last_verified_at.at;
    }
    if (!last_verified || *last_verified < started) {
        record_verification_failure(manager, id);
        return;
    }
    if (record_circuit_failure(manager, id, manager.clock->now(), std::nullopt)) notify_failures(manager);
}

std::uint64_t report_unreachable_peer(CircuitManager& manager, std::string_view reporter, std::string_view reported) {
    crypto::Blake3Hasher hasher;
    hasher.update(reporter);
    const std::uint8_t separator = 0;
    hasher.update(std::span(&separator, 1));
    hasher.update(reported);
    bool fresh = false;
    manager.link_report_cache.get_or_insert_with(hasher.finalize(), [&] {
        fresh = true;
        return true;
    });
    if (!fresh) return 0;

    const std::vector<CircuitId> affected = circuits_through_relay_pair(manager, reporter, reported);
    if (healthy_circuit_outside(manager, affected)) return fail_circuits(manager, affected, reported);
    // Failing them would leave nothing usable: have them re-verified instead.
    for (const CircuitId& id : affected)
        request_circuit_reverification(manager, id, true);
    return 0;
}

std::uint64_t fail_circuits_through_node(CircuitManager& manager, std::string_view node,
                                         std::optional<std::string_view> first_relay) {
    return fail_circuits(manager, circuits_through_relays(manager, first_relay, node), std::nullopt);
}

bool node_blamed_elsewhere(const CircuitManager& manager, std::string_view node, std::string_view relay) {
    bool blamed = false;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired || record.path.size() < 3 || record.path[1].identity == relay) return true;
        const bool passes = std::any_of(record.path.begin() + 2, record.path.end(),
                                        [&](const dht::NodeRecord& hop) { return hop.identity == node; });
        if (!passes) return true;
        manager.circuit_health.visit(id,
                                     [&](const CircuitHealth& health) { blamed = health.blamed_nodes.contains(node); });
        return !blamed;
    });
    return blamed;
}

bool probe_circuit_health_state(CircuitManager& manager, std::string_view id, Instant now) {
    const auto sessions = circuit_session_handle(manager, id);
    if (!sessions || !sessions->active.load(std::memory_order_acquire)) return false;
    const Instant cutoff = cutoff_before(now, kRecentActivityWindow);
    bool recent = false;
    manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
        recent = std::ranges::any_of(health.targets, [&](const auto& entry) {
            return entry.second.last_ack_at && *entry.second.last_ack_at >= cutoff;
        });
    });
    return recent;
}

bool circuit_health_fresh(CircuitManager& manager, std::string_view id, Instant now) {
    if (!probe_circuit_health_state(manager, id, now)) return false;
    bool fresh = false;
    manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
        fresh = health.verified_at &&
                std::chrono::duration_cast<std::chrono::seconds>(now - *health.verified_at) < kVerificationFreshness;
    });
    return fresh;
}

std::vector<DueProbe> circuit_table_query(CircuitManager& manager, const HealthFilter& filter, Duration minimum_age,
                                          Instant now) {
    // Relays that busy targets are attached to.
    const Instant cutoff = cutoff_before(now, kRecentActivityWindow);
    IdentitySet busy_targets;
    manager.circuit_health.for_each([&](const CircuitId&, const CircuitHealth& health) {
        for (const auto& [target, delivery] : health.targets) {
            if (delivery.last_send_at && *delivery.last_send_at >= cutoff) busy_targets.insert(target);
        }
    });
    IdentitySet active_relays;
    for (const std::string& target : busy_targets) {
        for (std::string& relay : target_attachment_relays(manager, target))
            active_relays.insert(std::move(relay));
    }

    std::vector<ProbeCandidate> candidates;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired || !probe_filter_accepts(filter, record)) return;
        candidates.push_back(ProbeCandidate{
            .id = id,
            .owner = record.path[0].identity,
            .first_relay = record.path[1].identity,
            .last_relay = record.path.back().identity,
            .created_at = record.created_at,
            .owner_verified = record.verified_targets->contains(record.path[0].identity),
        });
    });

    const Duration setup_timeout = circuit_setup_timeout(manager);
    std::vector<DueProbe> due;
    for (const ProbeCandidate& candidate : candidates) {
        // The session check may reset the circuit's session, so it runs
        // before the circuit's shard is locked again.
        const bool urgent = candidate.owner_verified ? active_relays.contains(candidate.last_relay) &&
                                                           circuit_session_handle(manager, candidate.id) == nullptr
                                                     : now - candidate.created_at >= minimum_age;
        std::optional<Duration> timeout;
        manager.circuits.visit(candidate.id, [&](const CircuitRecord& record) {
            if (record.retired || manager.verification_reservations.contains(candidate.id)) return;
            manager.circuit_health.upsert(candidate.id, [&](CircuitHealth& health) {
                if (probe_in_flight(health, now)) return;
                if (health.backoff_until && now < *health.backoff_until) return;
                if (!health.backoff_until && health.probe_state == ProbeState::settled && !urgent) {
                    const auto hold_expiry = earliest_hold_expiry(health);
                    if (!hold_expiry || now < *hold_expiry) return;
                }
                timeout = health.probe_state == ProbeState::reverify_wanted
                              ? probe_round_trip_timeout(health.rtt, setup_timeout)
                              : setup_timeout;
                health.probe_started_at = now;
                health.probe_timeout = *timeout;
                health.probe_state = ProbeState::settled;
            });
        });
        if (timeout) due.push_back(DueProbe{candidate.id, candidate.owner, candidate.first_relay, *timeout});
    }
    return due;
}

std::optional<Instant> next_health_deadline(CircuitManager& manager, Instant now, const HealthFilter& filter) {
    struct RecordDeadlines {
        CircuitId id;
        std::optional<Instant> acknowledgement;
        std::optional<Instant> probe;
    };
    std::vector<RecordDeadlines> records;
    manager.circuit_health.for_each([&](const CircuitId& id, const CircuitHealth& health) {
        std::optional<Instant> probe = now;
        if (probe_in_flight(health, now)) probe = std::max(*probe, *health.probe_started_at + health.probe_timeout);
        if (health.backoff_until) {
            probe = std::max(*probe, *health.backoff_until);
        } else if (health.probe_state == ProbeState::settled) {
            const auto hold_expiry = earliest_hold_expiry(health);
            probe = hold_expiry ? std::optional(std::max(*probe, *hold_expiry)) : std::nullopt;
        }
        records.push_back(RecordDeadlines{id, earliest_acknowledgement_deadline(health, manager), probe});
    });

    // The circuits are looked at only after the health table's locks are
    // given up (`circuits` comes first in the lock order).
    std::optional<Instant> earliest;
    const auto consider = [&](std::optional<Instant> at) {
        if (at && (!earliest || *at < *earliest)) earliest = at;
    };
    for (const RecordDeadlines& record : records) {
        consider(record.acknowledgement);
        if (!record.probe || manager.verification_reservations.contains(record.id)) continue;
        bool counted = false;
        manager.circuits.visit(record.id, [&](const CircuitRecord& circuit) {
            counted = !circuit.retired && probe_filter_accepts(filter, circuit);
        });
        if (counted) consider(record.probe);
    }
    return earliest;
}

void arm_health_deadline(CircuitManager& manager, std::optional<Instant> deadline) {
    const std::lock_guard guard(manager.armed_health_deadline.lock);
    manager.armed_health_deadline.at = deadline;
}

platform::runtime::Task<void> health_waiter(CircuitManager& manager) {
    return manager.health_notify.notified();
}

platform::runtime::Task<void> reverify_waiter(CircuitManager& manager) {
    return manager.reverify_notify.notified();
}

platform::runtime::Task<void> usability_waiter(CircuitManager& manager) {
    return manager.usability_notify.notified();
}

}  // namespace korvane::relay::circuit
