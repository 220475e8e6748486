#include "quic/recovery/rtt_tracker.hpp"

#include <algorithm>

namespace korvane::quic {

RttTracker::RttTracker(Duration initial_rtt, bool adaptive_loss_thresholds)
    : latest_(initial_rtt), variation_(initial_rtt / 2), minimum_(initial_rtt) {
    if (adaptive_loss_thresholds) {
        adjusted_ = AdjustedBlock{Duration::zero(), initial_rtt, initial_rtt, initial_rtt, false};
    }
    pto_base_ = computed_pto_base();
}

void RttTracker::update(Duration ack_delay, Duration rtt) {
    if (adjusted_ && !rtt.is_zero()) {
        AdjustedBlock& block = *adjusted_;
        if (!block.started) {
            block.adjusted_minimum = rtt;
            block.latest_adjusted = rtt;
            block.adjusted_smoothed = rtt;
            block.started = true;
        } else {
            block.adjusted_minimum = std::min(block.adjusted_minimum, rtt);
            // The peer's delay is only trusted when it cannot take the sample
            // below what this path has shown it can do.
            const Duration sample =
                (ack_delay < rtt && rtt - block.adjusted_minimum >= ack_delay) ? rtt - ack_delay : rtt;
            block.previous_adjusted_smoothed = block.adjusted_smoothed;
            block.latest_adjusted = sample;
            block.adjusted_smoothed = (block.adjusted_smoothed * 7 + sample) / 8;
        }
    }

    latest_ = rtt;
    minimum_ = std::min(minimum_, rtt);

    if (!smoothed_) {
        smoothed_ = rtt;
        variation_ = rtt / 2;
        minimum_ = rtt;
        pto_base_ = computed_pto_base();
        return;
    }
    const Duration adjusted = rtt >= minimum_ + ack_delay ? rtt - ack_delay : rtt;
    const Duration deviation = *smoothed_ > adjusted ? *smoothed_ - adjusted : adjusted - *smoothed_;
    variation_ = (variation_ * 3 + deviation) / 4;
    smoothed_ = (*smoothed_ * 7 + adjusted) / 8;
    pto_base_ = computed_pto_base();
}

Duration RttTracker::conservative() const {
    return std::max(latest_, estimate());
}

std::optional<Duration> RttTracker::adjusted() const {
    if (!adjusted_) {
        return std::nullopt;
    }
    return std::max(adjusted_->previous_adjusted_smoothed, adjusted_->latest_adjusted);
}

}  // namespace korvane::quic
