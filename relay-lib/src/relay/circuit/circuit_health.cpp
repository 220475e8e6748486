#include "relay/circuit/circuit_health.hpp"

#include <algorithm>
#include <limits>

namespace korvane::relay::circuit {

Duration saturating_add(Duration a, Duration b) {
    if (a.count() > Duration::max().count() - b.count()) return Duration::max();
    return a + b;
}

Duration saturating_sub(Duration a, Duration b) {
    return a > b ? a - b : Duration::zero();
}

Duration saturating_mul(Duration a, std::uint64_t factor) {
    if (factor == 0 || a == Duration::zero()) return Duration::zero();
    const auto limit = static_cast<std::uint64_t>(Duration::max().count()) / factor;
    if (static_cast<std::uint64_t>(a.count()) > limit) return Duration::max();
    return Duration(a.count() * static_cast<Duration::rep>(factor));
}

void RttEstimate::feed(Duration sample) {
    if (!rttvar) {
        srtt = sample;
        rttvar = sample / 2;
        return;
    }
    const Duration deviation = srtt > sample ? srtt - sample : sample - srtt;
    rttvar = saturating_add(saturating_sub(*rttvar, *rttvar / 4), deviation / 4);
    srtt = saturating_add(saturating_sub(srtt, srtt / 8), sample / 8);
}

Duration acknowledgement_timeout(const RttEstimate& rtt, std::uint32_t strikes) {
    Duration base = kUnmeasuredAckTimeout;
    if (rtt.rttvar) {
        using namespace std::chrono_literals;
        const Duration variation = std::max<Duration>(saturating_mul(*rtt.rttvar, 4), 1ms);
        const Duration spread = saturating_add(rtt.srtt, variation);
        const Duration scaled = saturating_add(rtt.srtt, rtt.srtt / 2);
        base = std::clamp<Duration>(std::max(spread, scaled), kMinAckTimeout, kMaxAckTimeout);
    }
    const std::uint64_t factor = std::uint64_t{1} << std::min(strikes, kMaxTargetStrikes);
    return std::min<Duration>(saturating_mul(base, factor), kMaxAckTimeout);
}

std::optional<Instant> acknowledgement_deadline(const TargetDelivery& delivery, std::uint32_t strikes) {
    const auto first = delivery.acked_through ? delivery.outstanding.upper_bound(*delivery.acked_through)
                                              : delivery.outstanding.begin();
    if (first == delivery.outstanding.end()) return std::nullopt;
    return first->first + acknowledgement_timeout(delivery.rtt, strikes);
}

Duration failure_backoff_length(std::uint32_t failures) {
    const std::uint32_t doublings = std::min(failures > 0 ? failures - 1 : 0, kMaxFailureBackoffDoublings);
    return kBaseFailureBackoff * (1 << doublings);
}

Duration hold_length(std::uint32_t hold_count) {
    return kBaseHoldLength * (1 << std::min(hold_count, kMaxHoldDoublings));
}

std::optional<Instant> earliest_hold_expiry(const CircuitHealth& health) {
    std::optional<Instant> earliest;
    for (const auto& [target, hold] : health.held_targets) {
        const Instant end = hold.held_at + hold_length(hold.hold_count);
        if (!earliest || end < *earliest) earliest = end;
    }
    return earliest;
}

}  // namespace korvane::relay::circuit
