/*
 * Computes the time threshold and widens both thresholds when a packet declared lost is
 * acknowledged after all. Both jobs share one overflow-checked helper: time_threshold turns
 * overflow into the longest Duration, while the update stops widening there. The update works in
 * place and compares the result with a copy taken first, so an event goes out only on a real
 * change.
 */
#include "quic/congestion/loss_thresholds.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "quic/congestion/debug_events.hpp"

namespace korvane::quic::congestion {
namespace {

// basis + basis / 2^f, or none when the sum overflows.
std::optional<Duration> widened(Duration basis, std::uint32_t exponent) noexcept {
    const unsigned __int128 total = basis.total_nanos();
    // A basis of 80 ms with exponent 3 gives 80 + 10 = 90 ms, and exponent 0 doubles the basis.
    // The exponent test keeps the shift below the 128-bit width.
    const unsigned __int128 sum = total + (exponent >= 127 ? 0 : total >> exponent);
    if (sum > Duration::max().total_nanos()) return std::nullopt;
    return Duration::from_total_nanos(sum);
}

}  // namespace

std::string to_string(ReorderingTimeFraction fraction) {
    return "ReorderingTimeFraction(" + std::to_string(fraction.exponent) + ")";
}

Duration AdaptiveLossThresholds::time_threshold(Duration basis) const noexcept {
    return widened(basis, time_fraction.exponent).value_or(Duration::max());
}

bool update_adaptive_loss_thresholds(std::optional<AdaptiveLossThresholds>& thresholds,
                                     const ThresholdUpdateInput& input) {
    if (!input.acked_lost || input.updates_blocked || !thresholds) return false;
    const AdaptiveLossThresholds old = *thresholds;
    AdaptiveLossThresholds& t = *thresholds;
    const AckedLostPacket& acked = *input.acked_lost;

    if (input.largest_acked && acked.packet_number < *input.largest_acked) {
        // If packet 10 arrives late after 15 was acknowledged, the threshold becomes at least 6,
        // one more than the gap. The test above also keeps the unsigned subtraction from wrapping.
        t.packet_threshold = std::max(t.packet_threshold, *input.largest_acked - acked.packet_number + 1);
    }
    // Each step doubles the tolerated reordering time until the late packet
    // would not have been declared lost.
    const Duration elapsed = elapsed_between(acked.send_time, input.now);
    // With a basis of 80 ms and 100 ms elapsed, exponent 3 gives 90 ms, which is too short;
    // exponent 2 gives exactly 100 ms and the loop stops. Exponent 0 ends it at twice the basis,
    // however late the packet was.
    while (t.time_fraction.exponent > 0) {
        const std::optional<Duration> threshold = widened(input.rtt_basis, t.time_fraction.exponent);
        if (!threshold || !(*threshold < elapsed)) break;
        --t.time_fraction.exponent;
    }
    if (t.packet_threshold == old.packet_threshold && t.time_fraction == old.time_fraction) return false;

    if (DebugEventSink* sink = debug_sink_for(kLossEvidenceTarget)) {
        constexpr std::string_view message = "adaptive_loss_thresholds_updated";
        // The fields only borrow their text, so these strings must live until emit returns.
        const std::string old_fraction = to_string(old.time_fraction);
        const std::string new_fraction = to_string(t.time_fraction);
        const std::array<EventField, 7> fields{{
            {"message", message},
            {"local_side", to_string(input.local_side)},
            {"space", to_string(input.space)},
            {"old_packet_threshold", old.packet_threshold},
            {"packet_threshold", t.packet_threshold},
            {"old_time_fraction", std::string_view(old_fraction)},
            {"time_fraction", std::string_view(new_fraction)},
        }};
        sink->emit(DebugEvent{kLossEvidenceTarget, EventLevel::Debug, message, fields});
    }
    return true;
}

}  // namespace korvane::quic::congestion
