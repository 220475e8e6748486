/*
 * Sorts the sent packets below the largest acknowledged one into lost and not yet lost, in one
 * ascending pass. loss_rule works out the delay and packet threshold that scan_for_losses takes
 * through its input. The pass also follows runs of consecutive losses, whose span of send times
 * decides persistent congestion.
 */
#include "quic/recovery/loss_scan.hpp"

#include <algorithm>

#include "quic/congestion/units.hpp"

namespace korvane::quic {

LossRule loss_rule(const RttTracker& rtt, const std::optional<congestion::AdaptiveLossThresholds>& adaptive,
                   float time_threshold, std::uint64_t packet_threshold) {
    LossRule rule;
    if (adaptive) {
        rule.rtt_base = rtt.adjusted_block() ? rtt.adjusted().value_or(rtt.conservative()) : rtt.conservative();
        // Only the value given to the adaptive threshold is raised to the granularity; rtt_base
        // keeps the RTT without that floor.
        const Duration base = std::max(rule.rtt_base, kGranularity);
        rule.loss_delay = adaptive->time_threshold(base);
        rule.packet_threshold = adaptive->packet_threshold;
    } else {
        rule.rtt_base = rtt.conservative();
        rule.loss_delay =
            std::max(congestion::from_seconds(congestion::seconds(rule.rtt_base) * static_cast<double>(time_threshold)),
                     kGranularity);
        rule.packet_threshold = packet_threshold;
    }
    return rule;
}

LossScan scan_for_losses(const SentPacketMap& sent, const LossScanInput& in) {
    LossScan scan;
    // Send time of the first loss of the current persistent-congestion run.
    bool run_started = false;
    Instant run_start;
    std::optional<std::uint64_t> previous_number;
    for (auto it = sent.begin(); it != sent.end() && it->first < in.largest_acked; ++it) {
        const std::uint64_t pn = it->first;
        const SentPacketRecord& r = it->second;
        const bool on_path = r.path_id == in.path_id && pn >= in.first_packet_of_controller;
        const bool time_reached = in.now - r.time_sent >= in.rule.loss_delay;
        // pn is below largest_acked, so this cannot wrap. With largest_acked 10 and a threshold of
        // 3, packet 7 is reached and 8 is not.
        const bool packet_reached = in.largest_acked - pn >= in.rule.packet_threshold;
        // A number missing from sent breaks the run, since nothing here shows that packet to be
        // lost.
        if (!previous_number || pn != *previous_number + 1 || !on_path) {
            run_started = false;
        }
        previous_number = pn;
        if (!time_reached && !packet_reached) {
            const Instant at = r.time_sent + in.rule.loss_delay;
            scan.loss_time = scan.loss_time ? std::min(*scan.loss_time, at) : at;
            run_started = false;
            continue;
        }
        if (in.probe == pn) {
            // A run goes on across the probe, because previous_number already holds its number.
            scan.probe_lost = true;
            continue;
        }
        scan.lost.push_back(LossCandidate{pn, time_reached, packet_reached});
        scan.lost_bytes += r.size;
        if (on_path && r.ack_eliciting && in.due_to_ack) {
            if (run_started) {
                // Compares the send times of the run's first loss and this one. Once true it stays
                // true, even if the run breaks later.
                scan.persistent |= r.time_sent - run_start > in.congestion_period;
            } else if (const auto& first = in.first_packet_after_rtt_sample;
                       first && std::pair{first->first, first->second} < std::pair{in.space, pn}) {
                run_started = true;
                run_start = r.time_sent;
            }
        }
    }
    return scan;
}

}  // namespace korvane::quic
