// Declares sent packets of one space lost by the packet and time
// thresholds (the scan in recovery/loss_scan.hpp finds them and judges
// persistent congestion), hands what was lost back to be sent again, and
// tells the congestion controller and the loss evidence.
#include <algorithm>
#include <string>

#include "quic/congestion/debug_events.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/recovery/loss_scan.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// std::to_string has no overload for a 128-bit integer, hence the narrowing.
std::string micros_text(Duration d) {
    const unsigned __int128 us = congestion::whole_micros(d);
    // Durations here stay far below 2^64 microseconds.
    return std::to_string(static_cast<std::uint64_t>(us));
}

}  // namespace

// Builds the scan's input from the space and the current path, stores the next loss deadline and
// then deals with two results apart: ordinary losses go through declare_lost(), while a lost MTU
// probe is handled here.
void QuicConnection::detect_lost_packets(Instant now, PacketNumberSpace s, bool due_to_ack) {
    SpaceState& sp = space(s);
    const TransportConfig& config = *transport_config_;
    const LossRule rule = loss_rule(path_.rtt, sp.adaptive_thresholds, config.time_threshold, config.packet_threshold);
    const bool data = s == PacketNumberSpace::Data;

    LossScanInput input;
    input.space = s;
    input.now = now;
    input.largest_acked = sp.largest_acked.value_or(0);
    input.rule = rule;
    input.path_id = path_.id;
    // Packets numbered below this were sent before the present controller took over and must not
    // be charged to it.
    input.first_packet_of_controller = sp.first_packet_of_controller;
    input.first_packet_after_rtt_sample = path_.first_packet_after_rtt_sample;
    // Losses must span this long to count as persistent congestion. A PTO base of 100 ms, an ACK
    // delay of 25 ms and a threshold of 3 give 375 ms.
    input.congestion_period = (path_.rtt.pto_base() + max_ack_delay_for_pto()) * config.persistent_congestion_threshold;
    // MTU probes exist only in the Data space, so the other spaces pass none.
    input.probe = data ? path_.mtud.probe_in_flight() : std::nullopt;
    input.due_to_ack = due_to_ack;
    const LossScan scan = scan_for_losses(sp.sent_packets, input);

    // Replaced on each scan, so an old deadline does not outlive the packets it was set for.
    sp.loss_time = scan.loss_time;
    if (!scan.lost.empty()) {
        declare_lost(now, s, due_to_ack, scan.lost, scan.lost_bytes, scan.persistent, rule);
    }
    // A lost probe says that a size did not get through, not that the path is congested. It
    // therefore leaves the in-flight totals and is counted, but raises no congestion event. The
    // probe number is dereferenced on the strength of the scan reporting this only when it was
    // given one.
    if (scan.probe_lost) {
        const std::uint64_t probe = *input.probe;
        if (auto record = sp.take_sent_packet(probe)) {
            if (InFlight* in_flight = in_flight_of(record->path_id)) {
                in_flight->remove(*record);
            }
            if (record->path_id == path_.id && probe >= sp.first_packet_of_controller) {
                path_.controller->on_inflight_decrease(record->size);
            }
        }
        path_.mtud.probe_lost();
        saturating_add(counters_.path.lost_plpmtud_probes, 1);
    }
}

// Settles a batch of losses: each record leaves the space, its contents are queued again, and the
// controller hears of the packets that belong to it. Congestion is then signalled once for the
// batch.
void QuicConnection::declare_lost(Instant now, PacketNumberSpace s, bool due_to_ack,
                                  const std::vector<LossCandidate>& lost, std::uint64_t lost_bytes, bool persistent,
                                  const LossRule& rule) {
    SpaceState& sp = space(s);
    const std::uint64_t largest = sp.largest_acked.value_or(0);

    // Takes the scan's totals, so packets sent on another path are included here though they are
    // left out of the congestion figures below.
    saturating_add(counters_.path.lost_packets, lost.size());
    saturating_add(counters_.path.lost_bytes, lost_bytes);
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        std::string text = "packets lost: [";
        for (std::size_t i = 0; i < lost.size(); ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(lost[i].number);
        }
        text += "], bytes lost: " + std::to_string(lost_bytes);
        sink->emit(TraceLevel::Trace, kConnectionTarget, text, {});
    }

    std::optional<std::pair<std::uint64_t, Instant>> last_on_path;
    bool on_path_ack_eliciting = false;
    std::uint64_t on_path_bytes = 0;
    for (const LossCandidate& candidate : lost) {
        // Taking the record removes it, so a packet cannot be declared lost twice. One already
        // gone is skipped.
        auto record = sp.take_sent_packet(candidate.number);
        if (!record) {
            continue;
        }
        // Both tests are needed: the packet must have used the current path and have been sent
        // under its present controller.
        const bool on_path = record->path_id == path_.id && candidate.number >= sp.first_packet_of_controller;
        if (on_path) {
            if (auto* sink = trace_sink_for(TraceLevel::Debug, congestion::kLossEvidenceTarget)) {
                sink->emit(TraceLevel::Debug, congestion::kLossEvidenceTarget, "packet_declared_lost",
                           {{"local_side", side() == Side::Client ? "Client" : "Server"},
                            {"space", std::string(space_name(s))},
                            {"packet_number", std::to_string(candidate.number)},
                            {"packet_bytes", std::to_string(record->size)},
                            {"sent_age_us", micros_text(now - record->time_sent)},
                            {"loss_delay_us", micros_text(rule.loss_delay)},
                            {"rtt_us", micros_text(rule.rtt_base)},
                            {"largest_acked_packet", std::to_string(largest)},
                            {"packet_threshold", std::to_string(rule.packet_threshold)},
                            {"time_threshold_reached", candidate.time_reached ? "true" : "false"},
                            {"packet_threshold_reached", candidate.packet_reached ? "true" : "false"},
                            {"due_to_ack", due_to_ack ? "true" : "false"}});
            }
            // Overwritten on each pass, so it ends as the last on-path packet in list order, whose
            // number and send time go with the congestion event.
            last_on_path = std::pair{candidate.number, record->time_sent};
            on_path_ack_eliciting |= record->ack_eliciting;
            const bool counts = path_.controller->on_packet_lost(
                congestion::LostPacket{record->time_sent, record->delivery, candidate.number, record->size, s}, now);
            on_path_bytes += record->size;
            // The controller decides whether a loss counts as evidence; one it rejects restarts
            // the incomplete evidence. Records of size zero touch neither.
            if (record->size != 0) {
                if (counts) {
                    lost_evidence_.record_lost_packets(s, candidate.number, record->time_sent, now);
                } else {
                    lost_evidence_.restart_incomplete(now);
                }
            }
        }
        // Done for packets of other paths too, each against the in-flight total of the path it was
        // sent on.
        if (InFlight* in_flight = in_flight_of(record->path_id)) {
            in_flight->remove(*record);
        }
        record->stream_frames.for_each(
            [&](const streams::StreamFrameRecord& f) { streams_.retransmit_stream_frame(f); });
        // Stream credit is dropped for streams that can no longer use it, and this must come
        // before the move into pending. The next packet of the space then writes the rest again.
        if (record->retransmits) {
            std::erase_if(record->retransmits->stream.max_stream_data,
                          [&](const auto& id) { return !streams_.can_send_stream_credit(id); });
            sp.pending.merge(std::move(*record->retransmits));
        }
        if (s == PacketNumberSpace::Data) {
            path_.mtud.non_probe_lost(candidate.number, record->size);
        }
    }

    // Checked after the loop, so the whole batch has been reported first. A black hole means
    // larger packets no longer get through: the controller learns the current MTU, and queued
    // datagrams above the new payload limit are dropped because they could not be sent.
    if (s == PacketNumberSpace::Data && path_.mtud.black_hole_check(now)) {
        saturating_add(counters_.path.black_holes_detected, 1);
        path_.controller->on_mtu_update(path_.mtu());
        if (const auto max_payload = max_datagram_payload()) {
            datagrams_.drop_oversized_datagrams(*max_payload);
        }
    }

    // Five lost packets cause one event, not five, and none at all if no on-path loss was
    // ack-eliciting. The pacing tokens are brought up to now before the controller reacts to the
    // loss.
    if (last_on_path && on_path_ack_eliciting) {
        path_.pacer.refill_pacing_tokens(now);
        saturating_add(counters_.path.congestion_events, 1);
        path_.controller->on_congestion_event(now, last_on_path->second, persistent, false, on_path_bytes,
                                              last_on_path->first, s, std::nullopt);
    }
}

}  // namespace korvane::quic
