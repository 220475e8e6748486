// Loss detection over the sent packets of one packet-number space: the
// packet and time thresholds in force, which unacknowledged packets they
// declare lost, when the next packet would reach the time threshold, and
// whether the losses add up to persistent congestion. Arithmetic over the
// sent-packet records alone; the connection's loss detection applies what
// the scan reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quic/congestion/loss_thresholds.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/recovery/rtt_tracker.hpp"
#include "quic/spaces/sent_packet.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

struct LossRule {
    // The RTT the time threshold was taken from.
    Duration rtt_base;
    // How long after it was sent an unacknowledged packet counts as lost.
    Duration loss_delay;
    // How many packets after it a newer acknowledged one may be sent.
    std::uint64_t packet_threshold = 0;
};

// The space's adaptive thresholds over the path's adjusted RTT when it has
// them, else the configured `time_threshold` (times the conservative RTT)
// and `packet_threshold`; the loss delay is at least the timer granularity.
LossRule loss_rule(const RttTracker& rtt, const std::optional<congestion::AdaptiveLossThresholds>& adaptive,
                   float time_threshold, std::uint64_t packet_threshold);

struct LossCandidate {
    std::uint64_t number;
    bool time_reached;
    bool packet_reached;
};

struct LossScanInput {
    PacketNumberSpace space = PacketNumberSpace::Initial;
    Instant now;
    // Only packets below it are judged.
    std::uint64_t largest_acked = 0;
    LossRule rule;
    // The current path and the first packet its controller counts: only
    // such packets make up a persistent-congestion run.
    std::uint64_t path_id = 0;
    std::uint64_t first_packet_of_controller = 0;
    // Losses count toward persistent congestion from this packet on.
    std::optional<std::pair<PacketNumberSpace, std::uint64_t>> first_packet_after_rtt_sample;
    // The span a run of ack-eliciting losses must exceed.
    Duration congestion_period;
    // The MTU probe in flight: its loss is reported apart, never declared.
    std::optional<std::uint64_t> probe;
    // The scan follows an acknowledgement (not the loss timer); only then
    // can losses amount to persistent congestion.
    bool due_to_ack = false;
};

struct LossScan {
    std::vector<LossCandidate> lost;
    std::uint64_t lost_bytes = 0;
    bool persistent = false;
    bool probe_lost = false;
    // When the earliest packet not yet lost reaches the time threshold.
    std::optional<Instant> loss_time;
};

LossScan scan_for_losses(const SentPacketMap& sent, const LossScanInput& in);

}  // namespace korvane::quic
