// Circuit failures and the probe schedule: what a failed verification or a
// report of a broken link or a departed node does to a circuit's health
// record, when each circuit is due for a probe (a re-verification end to end)
// and how long that probe may take, and the earliest instant at which any
// health work falls due. The circuit scheduler paces itself with
// `next_health_deadline`, `arm_health_deadline`, the waiters and
// `circuit_table_query`; verification reports its outcomes here; the
// network layer reports links and nodes that went away.
//
// Unknown circuits are never an error: failures are not recorded, queries
// answer false or skip them. Failure operations collect the circuits first
// and record each afterwards, holding no lock of `circuits`; notifiers are
// woken after every lock is given up.
#pragma once

#include "relay/circuit/circuit_health.hpp"
#include "relay/circuit/circuit_manager.hpp"

#include "platform/runtime/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// How far back an acknowledgement or a send counts as recent.
inline constexpr std::chrono::seconds kRecentActivityWindow{30};
// A verification older than this leaves a circuit no longer fresh.
inline constexpr std::chrono::seconds kVerificationFreshness{600};
// Consecutive verification failures from which a circuit with suspect
// targets fails, and the doublings of its probe time-out.
inline constexpr std::uint32_t kSuspectFailureThreshold = 3;
inline constexpr std::uint32_t kMaxProbeTimeoutDoublings = 4;

// Which circuits may be probed: those of a local identity in `owners` that
// start at a relay in `first_relays`.
struct HealthFilter {
    IdentitySet owners;
    IdentitySet first_relays;
};

// Whether the circuit has at least two path elements, both sets are
// non-empty, and its owner and first relay are in them.
bool probe_filter_accepts(const HealthFilter& filter, const CircuitRecord& record);

// One circuit to re-verify now, and how long the probe may take.
struct DueProbe {
    CircuitId circuit_id;
    std::string owner;        // path element 0
    std::string first_relay;  // path element 1
    Duration timeout{};

    friend bool operator==(const DueProbe&, const DueProbe&) = default;
};

// The set-up time-out without a round-trip sample; else srtt + max(4 rttvar,
// 1 ms), raised to 1 s, and at most the set-up time-out.
Duration probe_round_trip_timeout(const RttEstimate& rtt, Duration setup_timeout);

// Puts the circuit into failure back-off at `now`, blaming `blamed` when
// given; its holds, suspects and outstanding sends are forgotten. False when
// the circuit is not stored. Notifies nobody.
bool record_circuit_failure(CircuitManager& manager, std::string_view id, Instant now,
                            std::optional<std::string_view> blamed);

// A verification failed without evidence against the path: the circuit is
// probed again after its round-trip time-out doubled per consecutive
// failure (at most 16 times); from the third consecutive failure on, while
// targets are suspect, the circuit fails instead.
void record_verification_failure(CircuitManager& manager, std::string_view id);

// A verification begun at `started` found the path broken: a circuit failure
// when some circuit verified at or after `started` (the network works), else
// a plain verification failure.
void record_verification_path_failure(CircuitManager& manager, std::string_view id, Instant started);

// A relay reported that the peer it links to is gone: every live circuit
// through reporter then reported fails, blaming the reported node, unless no
// healthy verified circuit would be left (then they are asked to
// re-verify). The same report within 5 s is ignored. How many failed.
std::uint64_t report_unreachable_peer(CircuitManager& manager, std::string_view reporter, std::string_view reported);

// A node left the network: every live circuit that passes through it as its
// second relay or later (and starts at `first_relay`, when given) fails. How
// many failed.
std::uint64_t fail_circuits_through_node(CircuitManager& manager, std::string_view node,
                                         std::optional<std::string_view> first_relay);

// Whether a live circuit that does not start at `relay` passes through
// `node` beyond its first relay and blames it.
bool node_blamed_elsewhere(const CircuitManager& manager, std::string_view node, std::string_view relay);

// Whether the circuit has a valid session and carried an acknowledgement
// from some target within the 30 s before `now`.
bool probe_circuit_health_state(CircuitManager& manager, std::string_view id, Instant now);

// That, and a verification less than 600 s before `now`.
bool circuit_health_fresh(CircuitManager& manager, std::string_view id, Instant now);

// The circuits the filter accepts that are due for a probe at `now`, each
// marked as probing. A circuit under a verification reservation is skipped;
// a settled one is due only when urgent (verified but without a session
// towards a busy target, or not verified and at least `minimum_age` old) or
// when one of its target holds has run out; one in back-off only once the
// back-off has passed.
std::vector<DueProbe> circuit_table_query(CircuitManager& manager, const HealthFilter& filter, Duration minimum_age,
                                          Instant now);

// The earliest instant at which an acknowledgement falls overdue or a probe
// the filter accepts falls due; none when nothing will.
std::optional<Instant> next_health_deadline(CircuitManager& manager, Instant now, const HealthFilter& filter);

// Stores the deadline the scheduler sleeps for, so that a send bringing an
// earlier one wakes it.
void arm_health_deadline(CircuitManager& manager, std::optional<Instant> deadline);

// Each completes at the next notification of `health_notify`,
// `reverify_notify` or `usability_notify` (at once when one is pending). The
// manager must outlive the wait.
platform::runtime::Task<void> health_waiter(CircuitManager& manager);
platform::runtime::Task<void> reverify_waiter(CircuitManager& manager);
platform::runtime::Task<void> usability_waiter(CircuitManager& manager);

}  // namespace korvane::relay::circuit
