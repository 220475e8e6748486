// One received ACK frame of one packet-number space: which sent packets it
// settles, the RTT sample, what the congestion controller hears, the
// evidence of spurious losses, ECN validation and a loss-detection run. The
// checks of the frame against what was sent are in recovery/ack_checks.hpp.
#include <algorithm>
#include <string>

#include "quic/congestion/loss_thresholds.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/recovery/ack_checks.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

void trace_debug(std::string_view message) {
    if (auto* sink = trace_sink_for(TraceLevel::Debug, kConnectionTarget)) {
        sink->emit(TraceLevel::Debug, kConnectionTarget, message, {});
    }
}

congestion::LocalSide local_side(Side side) {
    return side == Side::Client ? congestion::LocalSide::Client : congestion::LocalSide::Server;
}

}  // namespace

InFlight* QuicConnection::in_flight_of(std::uint64_t path_id) {
    if (path_.id == path_id) {
        return &path_.in_flight;
    }
    if (previous_path_ && previous_path_->id == path_id) {
        return &previous_path_->in_flight;
    }
    return nullptr;
}

// Works in a fixed order: the frame is checked, spurious losses are judged, newly acknowledged
// records are settled, then RTT, controller, loss detection and ECN follow, with the timer set
// after them. Later stages read what earlier ones left, so moving one changes its input.
std::expected<void, TransportError> QuicConnection::process_ack_frame(Instant now, PacketNumberSpace s,
                                                                      const Ack& frame) {
    SpaceState& sp = space(s);
    // Nothing changes before every range passed.
    auto checked = newly_acknowledged(sp.sent_packets, sp.next_packet_number, frame,
                                      s == PacketNumberSpace::Data ? skip_.previous : std::nullopt);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const ArrayRangeSet& newly_acked = *checked;

    refresh_pacing_model(now);

    const std::optional<std::uint64_t> old_largest = sp.largest_acked;
    bool new_largest = false;
    if (!sp.largest_acked || frame.largest > *sp.largest_acked) {
        sp.largest_acked = frame.largest;
        new_largest = true;
        // When the record is already gone, largest_acked_send_time keeps its earlier value
        // although largest_acked moves on.
        if (auto it = sp.sent_packets.find(frame.largest); it != sp.sent_packets.end()) {
            sp.largest_acked_send_time = it->second.time_sent;
        }
    }

    // Losses not contradicted within this window count as real.
    const Duration window = path_.rtt.pto_base() * 2;
    lost_evidence_.expire_sent_before(now - window);
    // Compares with the counts stored from an earlier frame, so it has to run before
    // validate_ecn_counts replaces them.
    if (frame.ecn && frame.ecn->ce > sp.peer_ecn.ce) {
        lost_evidence_.restart_incomplete(now);
    }

    std::optional<congestion::AckedLostPacket> reordering;
    bool all_spurious = false;
    // Goes through the frame's own ranges, not the newly acknowledged ones alone, so a number
    // settled earlier is looked up as well. The lowest packet number and the earliest send time
    // are tracked separately and can come from different packets.
    for (auto it = frame.iter(); const auto range = it.next();) {
        const auto check = lost_evidence_.detect_spurious_loss(s, range->low, range->high, now);
        if (check.earliest_packet_number && check.earliest_send_time) {
            if (!reordering) {
                reordering = congestion::AckedLostPacket{*check.earliest_packet_number, *check.earliest_send_time};
            } else {
                reordering->packet_number = std::min(reordering->packet_number, *check.earliest_packet_number);
                reordering->send_time = std::min(reordering->send_time, *check.earliest_send_time);
            }
        }
        all_spurious |= check.spurious;
    }
    // One range that reports a spurious loss is enough, and the controller is told once per frame
    // however many ranges did.
    if (all_spurious) {
        path_.controller->on_spurious_congestion_event();
    }

    // Captures by reference, so it uses the RTT estimate as it stands at the call: unchanged on
    // the early return, already updated at the end of the full path.
    const auto update_thresholds = [&] {
        const Duration basis = path_.rtt.adjusted().value_or(path_.rtt.conservative());
        return congestion::update_adaptive_loss_thresholds(
            sp.adaptive_thresholds, congestion::ThresholdUpdateInput{local_side(side()), s, reordering, old_largest,
                                                                     basis, path_.challenge.has_value(), now});
    };

    // A frame that settles nothing new can still shift the thresholds through the evidence above;
    // only then are losses looked for again and the timer set. The RTT, controller acknowledgement
    // and ECN steps are skipped.
    if (newly_acked.empty()) {
        if (update_thresholds()) {
            detect_lost_packets(now, s, true);
            set_loss_detection_timer(now);
        }
        return {};
    }

    // Both are copied out before the loop below settles the record. They stay empty for a packet
    // sent on another path; snapshot also needs that no path challenge is open, which rtt_source
    // does not ask for.
    std::optional<congestion::LostPacket> snapshot;
    std::optional<Instant> rtt_source;
    if (auto it = sp.sent_packets.find(frame.largest); it != sp.sent_packets.end()) {
        const SentPacketRecord& r = it->second;
        if (!path_.challenge && r.path_id == path_.id && frame.largest >= sp.first_packet_of_controller) {
            snapshot = congestion::LostPacket{r.time_sent, r.delivery, frame.largest, r.size, s};
        }
        if (r.path_id == path_.id &&
            (s != PacketNumberSpace::Data || frame.largest >= first_data_packet_of_controller_)) {
            rtt_source = r.time_sent;
        }
    }

    bool current_instance = false;
    bool on_path_eliciting = false;
    bool qualifying = false;
    bool ack_eliciting_acked = false;
    std::uint64_t last_qualifying = 0;
    std::uint64_t acked_not_app_limited = 0;
    std::uint64_t newly_acked_count = 0;
    for (const Interval& interval : newly_acked.intervals()) {
        // The records of the interval in one walk of the ring, each settled
        // where it lies.
        for (auto it = sp.sent_packets.lower_bound(interval.start);
             it != sp.sent_packets.end() && it->first < interval.end; it = sp.settle_sent_packet(it)) {
            const std::uint64_t pn = it->first;
            const SentPacketRecord* record = &it->second;
            ++newly_acked_count;
            if (record->path_id == path_.id) {
                current_instance |= pn >= sp.first_packet_of_controller;
                if (pn >= first_data_packet_of_controller_) {
                    on_path_eliciting |= record->ack_eliciting;
                    qualifying = true;
                    last_qualifying = pn;
                    if (record->ack_eliciting && send_limit_ != SendLimitState::ApplicationLimited) {
                        acked_not_app_limited = congestion::sat_add(acked_not_app_limited, record->size);
                    }
                }
            }
            if (record->largest_acknowledged) {
                // The peer has now seen the ACK this packet carried, so numbers up to its largest
                // need not be tracked any more: with 41 carried, those below 42 go.
                sp.pending_acks.forget_below(*record->largest_acknowledged + 1);
            }
            ack_eliciting_acked |= record->ack_eliciting;
            // The space matters because each space numbers its packets separately; Handshake
            // packet 7 would otherwise be taken for an MTU probe sent as Data packet 7.
            if (s == PacketNumberSpace::Data && path_.mtud.packet_acknowledged(pn, record->size)) {
                path_.controller->on_mtu_update(path_.mtu());
            }
            if (ack_frequency_in_flight_ && ack_frequency_in_flight_->packet_number == pn &&
                s == PacketNumberSpace::Data) {
                // The requested delay takes effect once the packet that carried it is
                // acknowledged, and decode_ack_delay below already uses it for this frame.
                peer_max_ack_delay_ = ack_frequency_in_flight_->max_ack_delay;
                ack_frequency_in_flight_.reset();
            }
            // Must run before the loop's step settles the record, which it reads by reference.
            apply_packet_acknowledgement(now, s, pn, *record);
        }
    }

    const bool app_limited = send_limit_ == SendLimitState::ApplicationLimited;
    if (current_instance) {
        path_.controller->on_end_acks(now, path_.in_flight.bytes, app_limited, sp.largest_acked);
    }

    std::optional<Duration> adjusted_sample;
    // An RTT sample needs a new largest number, a newly acknowledged ack-eliciting packet and a
    // known send time; without all three the estimate stays as it was.
    if (new_largest && ack_eliciting_acked && rtt_source) {
        Duration ack_delay = Duration::zero();
        if (s == PacketNumberSpace::Data) {
            ack_delay = decode_ack_delay(frame.delay, peer_ack_delay_exponent_, peer_max_ack_delay_);
        }
        const Duration raw = now - *rtt_source;
        path_.rtt.update(ack_delay, raw);
        if (on_path_eliciting) {
            // The peer's delay is subtracted only if the result does not fall below the minimum: a
            // raw 50 ms with 8 ms of delay gives 42 ms over a minimum of 40, but stays 50 over a
            // minimum of 45.
            adjusted_sample = raw >= path_.rtt.minimum() + ack_delay ? raw - ack_delay : raw;
        }
        if (!path_.first_packet_after_rtt_sample) {
            path_.first_packet_after_rtt_sample = std::pair{s, sp.next_packet_number};
        }
    }

    if (s == PacketNumberSpace::Data && !path_.challenge && qualifying) {
        path_.controller->on_ack_received(congestion::AckSummary{
            .now = now,
            .rtt_estimate = path_.rtt.estimate(),
            .largest_acked_send_time = rtt_source,
            .corrected_rtt_sample = adjusted_sample,
            .last_qualifying_packet_number = last_qualifying,
            .data_next_packet_number = sp.next_packet_number,
            .bytes_in_flight = path_.in_flight.bytes,
            .acked_while_not_app_limited = acked_not_app_limited,
            .app_limited = app_limited,
        });
    }

    (void)update_thresholds();
    // The thresholds are adapted first so that this run comes after any change; it runs whether or
    // not they moved, hence the ignored result.
    detect_lost_packets(now, s, true);

    // Reset before the timer is set below; until the peer has completed address validation, the
    // count is kept.
    if (peer_completed_address_validation()) {
        pto_count_ = 0;
    }

    if (path_.sending_ecn) {
        if (!frame.ecn) {
            trace_debug("ECN not acknowledged by peer");
            path_.sending_ecn = false;
        } else if (new_largest) {
            // Counts are checked only on a new largest number, since a frame that arrives out of
            // order can carry older, lower counts.
            validate_ecn_counts(now, s, newly_acked_count, *frame.ecn, sp.largest_acked_send_time, frame.largest,
                                snapshot);
        }
    }

    set_loss_detection_timer(now);
    refresh_pacing_model(now);
    return {};
}

void QuicConnection::validate_ecn_counts(Instant now, PacketNumberSpace s, std::uint64_t newly_acked,
                                         const EcnCounts& counts, Instant largest_sent_time, std::uint64_t largest,
                                         const std::optional<congestion::LostPacket>& snapshot) {
    SpaceState& sp = space(s);
    const EcnCheck check = check_ecn_counts(sp.peer_ecn, counts, newly_acked);
    if (check.failure != nullptr) {
        trace_debug(std::string("halting ECN due to verification failure: ") + check.failure);
        path_.sending_ecn = false;
        sp.peer_ecn = EcnCounts{};
        return;
    }
    sp.peer_ecn = counts;
    if (check.ce_increase > 0) {
        // Has the pacer accrue at the rate it holds so far, before the controller hears of the
        // congestion.
        path_.pacer.refill_pacing_tokens(now);
        saturating_add(counters_.path.congestion_events, 1);
        path_.controller->on_congestion_event(now, largest_sent_time, false, true, 0, largest, s, snapshot);
    }
}

void QuicConnection::apply_packet_acknowledgement(Instant now, PacketNumberSpace s, std::uint64_t number,
                                                  const SentPacketRecord& record) {
    if (InFlight* in_flight = in_flight_of(record.path_id)) {
        in_flight->remove(record);
    }
    // The controller hears only of ack-eliciting packets sent on the current path since its own
    // first packet. While a path challenge is open it is told just the size leaving flight, not of
    // an acknowledgement.
    if (record.ack_eliciting && record.path_id == path_.id && number >= space(s).first_packet_of_controller) {
        if (!path_.challenge) {
            path_.controller->on_packet_acked(now, record.time_sent, number, record.size, s, record.delivery);
        } else {
            path_.controller->on_inflight_decrease(record.size);
        }
    }
    if (record.retransmits) {
        for (const auto& [id, code] : record.retransmits->stream.reset_stream) {
            streams_.on_reset_acked(id);
        }
    }
    record.stream_frames.for_each([&](const streams::StreamFrameRecord& f) { streams_.on_stream_frame_acked(f); });
}

}  // namespace korvane::quic
