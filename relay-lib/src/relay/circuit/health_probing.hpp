// Keeping the circuits' health records: the outstanding sends of each target
// and their acknowledgements, the targets' strikes, the acknowledgement
// sweep that finds overdue targets and moves them to a verified alternative
// circuit, target holds, re-verification requests and the update made when a
// circuit verifies. Senders, the attempt ledgers, route selection and the
// circuit scheduler call these from any task; none fails, and an unknown
// circuit, target or send instant is ignored.
//
// A record is created only for a circuit present in `circuits`, while that
// circuit's shard is read-held (so `circuits` comes before `circuit_health`
// in the lock order); `target_strikes` is only read while a record is held.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// How long a strike is remembered after the sweep that gave it.
inline constexpr std::chrono::seconds kStrikeLifetime{30};
// The strike table takes no new target while it holds this many live entries.
inline constexpr std::size_t kMaxStrikeEntries = 1024;
// An alternative circuit counts as verified for a target when it carried an
// acknowledgement from it this recently.
inline constexpr std::chrono::seconds kRerouteEvidenceWindow{30};

// Runs `f(CircuitHealth&)` on the circuit's record, made when missing, under
// its shard's write lock; false (and `f` not run) when the circuit is not in
// `circuits`. `f` must not use the circuit or health tables.
template <class F>
bool health_record_for(CircuitManager& manager, std::string_view id, F&& f) {
    return manager.circuits.visit(
        id, [&](const CircuitRecord&) { manager.circuit_health.upsert(CircuitId(id), std::forward<F>(f)); });
}

// Registers one send to `target` at `sent_at` awaiting its acknowledgement;
// wakes `health_notify` when this brings a deadline before the armed one.
void record_circuit_send(CircuitManager& manager, std::string_view id, std::string_view target,
                         platform::runtime::Instant sent_at);

// Takes one send at `sent_at` out without an acknowledgement. Never creates
// a record.
void release_circuit_send(CircuitManager& manager, std::string_view id, std::string_view target,
                          platform::runtime::Instant sent_at);

// Takes the acknowledged send out and learns from it: the target's round
// trip (from its second acknowledgement on, when `take_sample`), whether it
// answers slowly over this circuit (then the circuit is asked to re-verify),
// the end of its suspicion, hold and strikes.
void record_circuit_acknowledgement(CircuitManager& manager, std::string_view id, std::string_view target,
                                    platform::runtime::Instant sent_at, platform::runtime::Instant acked_at,
                                    bool take_sample);

// The target's live strikes; 0 when it has none or they lapsed.
std::uint32_t target_strikes_of(const CircuitManager& manager, std::string_view target);

// The earliest acknowledgement deadline of the record's targets, each under
// its own strikes; none when no target awaits an acknowledgement.
std::optional<platform::runtime::Instant> earliest_acknowledgement_deadline(const CircuitHealth& health,
                                                                            const CircuitManager& manager);

// Finds every target whose oldest unacknowledged send is overdue at `now`,
// forgets those sends, strikes each such target once, asks its circuits to
// re-verify and holds the target away from a circuit when a verified
// alternative exists. One `RouteSuspect` per overdue (circuit, target), in
// the order found.
std::vector<RouteSuspect> sweep_acknowledgement_timeouts(CircuitManager& manager, platform::runtime::Instant now);

// Keeps `target` away from the circuit from `now` on, for 8 s doubled per
// earlier hold; false when the circuit has no record or already holds it.
bool hold_target_on_circuit(CircuitManager& manager, std::string_view id, std::string_view target,
                            platform::runtime::Instant now);

// Asks the circuit scheduler to re-verify the circuit: `suspect` when it
// looks unhealthy, else as a plain probe. True when the request changed the
// record (and `reverify_notify` was woken); false while a probe is in flight
// or when the same or a stronger request is already pending.
bool request_circuit_reverification(CircuitManager& manager, std::string_view id, bool suspect);

// The update made when the circuit verified with a round trip of
// `round_trip_us`: round trips, ended holds, a cleared back-off and
// suspicion, failure decay. True when a hold ended, a back-off was cleared
// or suspects were cleared (what route selection sees changed). The path's
// baseline round trip (`path_rtt`) is left to the verified-circuit store.
bool record_circuit_verified(CircuitManager& manager, std::string_view id, std::uint64_t round_trip_us,
                             platform::runtime::Instant now);

}  // namespace korvane::relay::circuit
