#include "relay/circuit/health_probing.hpp"

#include "relay/circuit/circuit_queries.hpp"
#include "relay/circuit/eligibility.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

// Below this a target's slowness tolerance is raised to it.
constexpr Duration kMinSlowTolerance = 5ms;

template <class T>
void add_saturating(T& counter) {
    if (counter != std::numeric_limits<T>::max()) ++counter;
}

// The target's delivery record, made when missing; a full table first
// evicts the idle target with the earliest acknowledgement (none first), and
// grows when every target awaits an acknowledgement.
TargetDelivery& delivery_for(CircuitHealth& health, std::string_view target) {
    if (const auto found = health.targets.find(target); found != health.targets.end()) return found->second;
    if (health.targets.size() >= kMaxTrackedTargets) {
        auto idle = health.targets.end();
        for (auto it = health.targets.begin(); it != health.targets.end(); ++it) {
            if (!it->second.outstanding.empty()) continue;
            if (idle == health.targets.end() || !it->second.last_ack_at ||
                (idle->second.last_ack_at && *it->second.last_ack_at < *idle->second.last_ack_at))
                idle = it;
            if (!idle->second.last_ack_at) break;
        }
        if (idle != health.targets.end()) health.targets.erase(idle);
    }
    return health.targets.try_emplace(std::string(target)).first->second;
}

// Takes one send at `sent_at` out of `outstanding`.
void take_one_send(TargetDelivery& delivery, Instant sent_at) {
    const auto found = delivery.outstanding.find(sent_at);
    if (found == delivery.outstanding.end()) return;
    if (found->second <= 1)
        delivery.outstanding.erase(found);
    else
        --found->second;
}

bool has_unacknowledged_send(const TargetDelivery& delivery) {
    return delivery.acked_through
               ? delivery.outstanding.upper_bound(*delivery.acked_through) != delivery.outstanding.end()
               : !delivery.outstanding.empty();
}

// Whether the target answers this circuit more slowly than the circuit's
// baseline allows; sets the target's latency offset on first use.
bool answers_slowly(TargetDelivery& delivery, std::optional<Duration> circuit_srtt, std::optional<Duration> path_rtt) {
    if (!delivery.latency_offset) {
        if (!delivery.rtt.has_sample() || !circuit_srtt) return false;
        delivery.latency_offset = saturating_sub(delivery.rtt.srtt, *circuit_srtt);
    }
    if (!delivery.rtt.has_sample() || !path_rtt) return false;
    // has_sample() above: rttvar holds a value.
    const Duration tolerance = std::max({saturating_mul(*delivery.rtt.rttvar, 4), *path_rtt / 4, kMinSlowTolerance});
    return saturating_sub(delivery.rtt.srtt, *delivery.latency_offset) > saturating_add(*path_rtt, tolerance);
}

void notify_if_earlier(CircuitManager& manager, Instant deadline) {
    bool earlier = false;
    {
        const std::lock_guard guard(manager.armed_health_deadline.lock);
        earlier = !manager.armed_health_deadline.at || *manager.armed_health_deadline.at > deadline;
    }
    if (earlier) manager.health_notify.notify_one();
}

// Gives the target `strikes`, unless it is new to a full table of live
// entries.
void strike_target(CircuitManager& manager, const std::string& target, std::uint32_t strikes, Instant now) {
    if (!manager.target_strikes.contains(target) && manager.target_strikes.size() >= kMaxStrikeEntries) {
        const std::size_t left = manager.target_strikes.erase_where(
            [now](const std::string&, const TargetStrikes& entry) { return entry.expires_at <= now; });
        manager.strike_count.store(left, std::memory_order_release);
        if (left >= kMaxStrikeEntries) return;
    }
    const TargetStrikes entry{.expires_at = now + kStrikeLifetime, .strikes = strikes};
    if (!manager.target_strikes.insert(target, entry)) manager.strike_count.fetch_add(1, std::memory_order_acq_rel);
}

// Whether the alternative carried an acknowledgement from the target at or
// after `cutoff`.
bool carried_recent_ack(const CircuitManager& manager, const CircuitId& id, std::string_view target, Instant cutoff) {
    bool recent = false;
    manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
        const auto found = health.targets.find(target);
        recent = found != health.targets.end() && found->second.last_ack_at && *found->second.last_ack_at >= cutoff;
    });
    return recent;
}

// Looks for a verified alternative to the suspect pair, asks the best one or
// two alternatives to re-verify, and holds the target away from the suspect
// circuit when one was found; whether it was.
bool reroute(CircuitManager& manager, const RouteSuspect& suspect, Instant now) {
    const auto record = manager.circuits.get(suspect.circuit_id);
    if (!record || record->path.empty()) return false;
    const std::string& owner = record->path.front().identity;
    const std::vector<std::string> attachment = target_attachment_relays(manager, suspect.target);
    std::vector<RerouteAlternative> alternatives =
        reroute_alternatives(manager, suspect.circuit_id, owner, suspect.target, attachment, record->path);
    std::ranges::sort(alternatives, [](const RerouteAlternative& a, const RerouteAlternative& b) {
        if (a.same_first_relay != b.same_first_relay) return !a.same_first_relay;
        if (a.shared_relay_count != b.shared_relay_count) return a.shared_relay_count < b.shared_relay_count;
        if (a.latency_us != b.latency_us) return a.latency_us < b.latency_us;  // none first
        return a.id < b.id;
    });
    const Instant cutoff = now - kRerouteEvidenceWindow;
    const bool verified = std::ranges::any_of(alternatives, [&](const RerouteAlternative& a) {
        return carried_recent_ack(manager, a.id, suspect.target, cutoff);
    });
    for (std::size_t i = 0; i < std::min<std::size_t>(alternatives.size(), 2); ++i)
        request_circuit_reverification(manager, alternatives[i].id, true);
    return verified && hold_target_on_circuit(manager, suspect.circuit_id, suspect.target, now);
}

}  // namespace

void record_circuit_send(CircuitManager& manager, std::string_view id, std::string_view target, Instant sent_at) {
    const std::uint32_t strikes = target_strikes_of(manager, target);
    std::optional<Instant> deadline;
    health_record_for(manager, id, [&](CircuitHealth& health) {
        TargetDelivery& delivery = delivery_for(health, target);
        const bool awaited = has_unacknowledged_send(delivery);
        auto [at, inserted] = delivery.outstanding.try_emplace(sent_at, 0);
        add_saturating(at->second);
        delivery.last_send_at = sent_at;
        if (!awaited) deadline = acknowledgement_deadline(delivery, strikes);
    });
    if (deadline) notify_if_earlier(manager, *deadline);
}

void release_circuit_send(CircuitManager& manager, std::string_view id, std::string_view target, Instant sent_at) {
    manager.circuit_health.modify(id, [&](CircuitHealth& health) {
        const auto found = health.targets.find(target);
        if (found != health.targets.end()) take_one_send(found->second, sent_at);
    });
}

void record_circuit_acknowledgement(CircuitManager& manager, std::string_view id, std::string_view target,
                                    Instant sent_at, Instant acked_at, bool take_sample) {
    bool slow = false;
    bool was_held = false;
    health_record_for(manager, id, [&](CircuitHealth& health) {
        const std::optional<Duration> circuit_srtt =
            health.rtt.has_sample() ? std::optional<Duration>(health.rtt.srtt) : std::nullopt;
        TargetDelivery& delivery = delivery_for(health, target);
        take_one_send(delivery, sent_at);
        delivery.last_ack_at = delivery.last_ack_at ? std::max(*delivery.last_ack_at, acked_at) : acked_at;
        delivery.acked_through = delivery.acked_through ? std::max(*delivery.acked_through, sent_at) : sent_at;
        if (take_sample && delivery.acked_once)
            delivery.rtt.feed(acked_at > sent_at ? Duration(acked_at - sent_at) : Duration::zero());
        delivery.acked_once = true;
        slow = answers_slowly(delivery, circuit_srtt, health.path_rtt);
        health.suspect_targets.erase(std::string(target));
        health.hold_history.erase(std::string(target));
        was_held = health.held_targets.erase(std::string(target)) > 0;
    });
    if (slow) request_circuit_reverification(manager, id, true);
    if (was_held) manager.quality_generation.fetch_add(1, std::memory_order_acq_rel);
    if (manager.strike_count.load(std::memory_order_acquire) != 0 && manager.target_strikes.remove(target))
        manager.strike_count.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint32_t target_strikes_of(const CircuitManager& manager, std::string_view target) {
    if (manager.strike_count.load(std::memory_order_acquire) == 0) return 0;
    const Instant now = manager.clock->now();
    std::uint32_t strikes = 0;
    manager.target_strikes.visit(target, [&](const TargetStrikes& entry) {
        if (now < entry.expires_at) strikes = entry.strikes;
    });
    return strikes;
}

std::optional<Instant> earliest_acknowledgement_deadline(const CircuitHealth& health, const CircuitManager& manager) {
    std::optional<Instant> earliest;
    for (const auto& [target, delivery] : health.targets) {
        const auto deadline = acknowledgement_deadline(delivery, target_strikes_of(manager, target));
        if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    return earliest;
}

std::vector<RouteSuspect> sweep_acknowledgement_timeouts(CircuitManager& manager, Instant now) {
    std::vector<RouteSuspect> suspects;
    manager.circuit_health.for_each_mut([&](const CircuitId& id, CircuitHealth& health) {
        for (auto& [target, delivery] : health.targets) {
            const auto deadline = acknowledgement_deadline(delivery, target_strikes_of(manager, target));
            if (!deadline || *deadline > now) continue;
            delivery.outstanding.clear();
            health.suspect_targets.insert(target);
            suspects.push_back(RouteSuspect{.circuit_id = id, .target = target});
        }
    });

    const Instant current = manager.clock->now();
    std::unordered_set<std::string_view> struck;
    for (const RouteSuspect& suspect : suspects) {
        if (!struck.insert(suspect.target).second) continue;
        const std::uint32_t strikes = std::min(target_strikes_of(manager, suspect.target) + 1, kMaxTargetStrikes);
        strike_target(manager, suspect.target, strikes, current);
    }
    for (const RouteSuspect& suspect : suspects)
        request_circuit_reverification(manager, suspect.circuit_id, true);
    for (RouteSuspect& suspect : suspects)
        suspect.rerouted = reroute(manager, suspect, now);
    if (!suspects.empty()) manager.reverify_notify.notify_one();
    return suspects;
}

bool hold_target_on_circuit(CircuitManager& manager, std::string_view id, std::string_view target, Instant now) {
    bool held = false;
    manager.circuit_health.modify(id, [&](CircuitHealth& health) {
        health.suspect_targets.erase(std::string(target));
        if (health.held_targets.contains(target)) return;
        TargetHold hold{.held_at = now};
        if (const auto history = health.hold_history.find(target); history != health.hold_history.end()) {
            hold.hold_count = history->second;
            add_saturating(hold.hold_count);
            health.hold_history.erase(history);
        }
        health.held_targets.emplace(std::string(target), hold);
        held = true;
    });
    if (held) manager.usability_notify.notify_one();
    return held;
}

bool request_circuit_reverification(CircuitManager& manager, std::string_view id, bool suspect) {
    const Instant now = manager.clock->now();
    bool changed = false;
    health_record_for(manager, id, [&](CircuitHealth& health) {
        if (health.probe_started_at && now - *health.probe_started_at < health.probe_timeout) return;
        ProbeState next = health.probe_state;
        if (health.probe_state == ProbeState::settled)
            next = suspect ? ProbeState::reverify_wanted : ProbeState::plain_probe_wanted;
        else if (health.probe_state == ProbeState::plain_probe_wanted && suspect)
            next = ProbeState::reverify_wanted;
        changed = next != health.probe_state;
        health.probe_state = next;
    });
    if (changed) manager.reverify_notify.notify_one();
    return changed;
}

bool record_circuit_verified(CircuitManager& manager, std::string_view id, std::uint64_t round_trip_us, Instant now) {
    const Instant current = manager.clock->now();
    bool visible_change = false;
    const bool known = health_record_for(manager, id, [&](CircuitHealth& health) {
        health.rtt.feed(std::chrono::duration_cast<Duration>(std::chrono::microseconds(
            std::min<std::uint64_t>(round_trip_us, std::chrono::microseconds::max().count() / 1000))));
        add_saturating(health.verification_count);
        health.verified_at = current;
        for (auto& [target, delivery] : health.targets) {
            if (delivery.rtt.has_sample()) delivery.latency_offset = saturating_sub(delivery.rtt.srtt, health.rtt.srtt);
        }
        for (auto it = health.held_targets.begin(); it != health.held_targets.end();) {
            if (it->second.held_at + hold_length(it->second.hold_count) > now) {
                ++it;
                continue;
            }
            if (health.hold_history.size() < kMaxHoldHistory || health.hold_history.contains(it->first))
                health.hold_history[it->first] = it->second.hold_count;
            it = health.held_targets.erase(it);
            visible_change = true;
        }
        visible_change = visible_change || health.backoff_until || !health.suspect_targets.empty();
        health.backoff_until.reset();
        health.suspect_targets.clear();
        health.blamed_nodes.clear();
        health.probe_started_at.reset();
        health.verification_failures = 0;
        health.probe_timeout = Duration::zero();
        if (!health.last_failure_at) {
            if (health.failure_count > 0) --health.failure_count;
        } else {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(current - *health.last_failure_at);
            if (health.failure_count > 0 && elapsed >= failure_backoff_length(health.failure_count))
                --health.failure_count;
        }
        health.probe_state = ProbeState::settled;
    });
    if (!known) return false;
    {
        const std::lock_guard guard(manager.last_verified_at.lock);
        manager.last_verified_at.at = now;
    }
    return visible_change;
}

}  // namespace korvane::relay::circuit
