// The health record the pool keeps beside each circuit, and the rules that
// read one record alone: round-trip estimates, the acknowledgement time-out
// of a target and the length of a target's hold. The operations that keep
// the records up to date across the pool are health_probing.hpp.
//
// Durations here saturate: a sum or product that would overflow gives the
// largest duration, a difference that would go negative gives zero.
#pragma once

#include "platform/hashing/siphash.hpp"
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace korvane::relay::circuit {

using platform::runtime::Duration;
using platform::runtime::Instant;

// A target's acknowledgement time-out before strikes when it has no round
// trip yet, and the bounds of every time-out.
inline constexpr std::chrono::seconds kUnmeasuredAckTimeout{3};
inline constexpr std::chrono::seconds kMinAckTimeout{1};
inline constexpr std::chrono::seconds kMaxAckTimeout{30};
// Strikes beyond this neither lengthen a time-out nor are counted.
inline constexpr std::uint32_t kMaxTargetStrikes = 5;
// A target table at this size evicts an idle target before it takes a new one.
inline constexpr std::size_t kMaxTrackedTargets = 256;
// The hold history takes new targets only below this size.
inline constexpr std::size_t kMaxHoldHistory = 256;
// The first hold of a target on a circuit, doubled per earlier hold up to 4.
inline constexpr std::chrono::seconds kBaseHoldLength{8};
inline constexpr std::uint32_t kMaxHoldDoublings = 4;
// The first failure back-off, doubled per later failure up to 2 times.
inline constexpr std::chrono::seconds kBaseFailureBackoff{2};
inline constexpr std::uint32_t kMaxFailureBackoffDoublings = 2;

// Saturating duration arithmetic.
Duration saturating_add(Duration a, Duration b);
Duration saturating_sub(Duration a, Duration b);
Duration saturating_mul(Duration a, std::uint64_t factor);

// A smoothed round trip; `srtt` means nothing until `rttvar` holds a value.
struct RttEstimate {
    Duration srtt{};
    std::optional<Duration> rttvar;

    bool has_sample() const { return rttvar.has_value(); }
    // The first sample sets srtt = s, rttvar = s / 2; later ones follow
    // RFC 6298 with alpha 1/8 and beta 1/4.
    void feed(Duration sample);
};

// What one circuit knows about the deliveries to one target.
struct TargetDelivery {
    std::optional<Instant> last_ack_at;
    std::optional<Instant> acked_through;  // the latest send instant acknowledged
    std::optional<Instant> last_send_at;
    std::optional<Duration> latency_offset;  // how much slower the target answers than the circuit
    RttEstimate rtt;
    // Send instant -> sends at that instant not yet acknowledged or released.
    std::map<Instant, std::uint32_t> outstanding;
    bool acked_once = false;
};

struct TargetHold {
    Instant held_at{};
    std::uint32_t hold_count = 0;
};

template <class V>
using IdentityMap = std::unordered_map<std::string, V, platform::hashing::KeyedHash, std::equal_to<>>;
using IdentitySet = std::unordered_set<std::string, platform::hashing::KeyedHash, std::equal_to<>>;

// What `probe_state` holds.
enum class ProbeState : std::uint8_t {
    plain_probe_wanted = 0,  // probed with the set-up time-out
    reverify_wanted = 1,     // looks unhealthy; probed with the round-trip time-out
    settled = 2,
};

struct CircuitHealth {
    Duration probe_timeout{};  // allowed to the probe in flight
    std::optional<Instant> backoff_until;
    std::optional<Instant> last_failure_at;
    std::optional<Duration> path_rtt;  // the baseline round trip from verifications
    std::optional<Instant> verified_at;
    std::optional<Instant> probe_started_at;
    RttEstimate rtt;  // of the circuit's verifications
    IdentityMap<TargetDelivery> targets;
    IdentityMap<TargetHold> held_targets;
    IdentityMap<std::uint32_t> hold_history;
    IdentitySet suspect_targets;  // overdue since the last verification
    IdentitySet blamed_nodes;
    std::uint32_t failure_count = 0;
    std::uint32_t verification_count = 0;
    std::uint32_t verification_failures = 0;
    ProbeState probe_state = ProbeState::settled;
};

// One (circuit, target) pair found overdue by the acknowledgement sweep.
struct RouteSuspect {
    std::string circuit_id;
    std::string target;
    bool rerouted = false;  // the target was moved to a verified alternative

    friend bool operator==(const RouteSuspect&, const RouteSuspect&) = default;
};

// The earliest send of the target that is not yet acknowledged (later than
// `acked_through`) plus its time-out under `strikes`; none when there is no
// such send.
std::optional<Instant> acknowledgement_deadline(const TargetDelivery& delivery, std::uint32_t strikes);

// The time-out alone: 3 s without a round trip, else the larger of
// srtt + max(4 rttvar, 1 ms) and 1.5 srtt within 1 s to 30 s; then doubled
// per strike (at most 5) and capped at 30 s.
Duration acknowledgement_timeout(const RttEstimate& rtt, std::uint32_t strikes);

// The back-off after a circuit's `failures`-th failure (at least 1): 2 s
// doubled per failure beyond the first, at most 8 s. A failure this old also
// no longer holds off the decay of the failure count.
Duration failure_backoff_length(std::uint32_t failures);

// 8 s doubled per earlier hold, at most 128 s.
Duration hold_length(std::uint32_t hold_count);

// The earliest end of a hold; none when nothing is held.
std::optional<Instant> earliest_hold_expiry(const CircuitHealth& health);

}  // namespace korvane::relay::circuit
