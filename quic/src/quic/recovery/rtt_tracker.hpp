// Round-trip-time estimator of one network path. Loss detection, the probe
// timeout, pacing and the congestion controller read it; acknowledgement
// processing feeds it one sample per qualifying ACK frame.
//
// The main fields follow the standard smoothed estimator. When adaptive loss
// thresholds are configured it also keeps a second, ACK-delay-corrected
// estimate (the adjusted block) from which those thresholds take their RTT.
#pragma once

#include <algorithm>
#include <optional>

#include "quic/protocol/protocol_constants.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

class RttTracker {
public:
    struct AdjustedBlock {
        Duration previous_adjusted_smoothed;
        Duration adjusted_smoothed;
        Duration latest_adjusted;
        Duration adjusted_minimum;
        bool started = false;
    };

    RttTracker(Duration initial_rtt, bool adaptive_loss_thresholds);

    // Takes one sample: `ack_delay` as reported by the peer, `rtt` the raw
    // time from sending the packet to receiving its acknowledgement.
    void update(Duration ack_delay, Duration rtt);

    // Smoothed RTT once a sample was taken, else the latest (initial) value.
    Duration estimate() const { return smoothed_.value_or(latest_); }
    // The probe timeout before the peer's ACK delay and any backoff: the
    // estimate plus four variations, at least the granularity. Worked out
    // once per sample, as every received packet reads it.
    Duration pto_base() const { return pto_base_; }
    // The larger of the latest sample and the estimate.
    Duration conservative() const;
    // Only with the adjusted block: the larger of the previous adjusted
    // smoothed value and the latest adjusted sample.
    std::optional<Duration> adjusted() const;

    std::optional<Duration> smoothed() const { return smoothed_; }
    Duration latest() const { return latest_; }
    Duration variation() const { return variation_; }
    Duration minimum() const { return minimum_; }
    const std::optional<AdjustedBlock>& adjusted_block() const { return adjusted_; }

private:
    Duration computed_pto_base() const { return estimate() + std::max(variation_ * 4, kGranularity); }

    std::optional<Duration> smoothed_;
    Duration latest_;
    Duration variation_;
    Duration minimum_;
    std::optional<AdjustedBlock> adjusted_;
    Duration pto_base_;
};

}  // namespace korvane::quic
