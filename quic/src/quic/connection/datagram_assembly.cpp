// poll_transmit_packets: the only way bytes leave a connection. One call
// walks the Initial, Handshake and Data spaces, coalesces long-header
// packets into one datagram, opens further datagrams of one size for
// segmentation offload, and stops at the first limit that applies. Its
// stages pass a TransmitPlan (transmit/transmit_plan.hpp) between them.
#include <algorithm>
#include <string>

#include "quic/coding/invariant.hpp"
#include "quic/connection/connection_admission.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/packet/packet_number.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Used by one_rtt_tag_length() when neither 1-RTT nor 0-RTT keys exist, so sizes can be worked out
// before any key is known.
constexpr std::size_t kDefaultTagLength = 16;
// Room that must be left in a packet before write_close_packet() encodes a close frame. The test
// is strict: with a max_size of 1200 the frame goes in only while the buffer holds at most 1174
// bytes.
constexpr std::size_t kCloseFrameBound = 25;

void trace(std::string_view message, std::initializer_list<TraceField> fields = {}) {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, message, fields);
    }
}

// One transmit handed to the socket: `datagrams` datagrams of `bytes` in all.
void count_transmit(UdpTransmitCounters& tx, std::uint64_t datagrams, std::uint64_t bytes) {
    saturating_add(tx.datagrams, datagrams);
    saturating_add(tx.bytes, bytes);
    saturating_add(tx.ios, 1);
}

}  // namespace

// In the Data space a client may send on 0-RTT keys alone. A server must have the space's own
// keys, even if it holds 0-RTT keys for reading.
bool QuicConnection::space_has_send_keys(PacketNumberSpace s) const {
    if (s == PacketNumberSpace::Data) {
        return space(s).keys.has_value() || (side() == Side::Client && zero_rtt_keys_.has_value());
    }
    return space(s).keys.has_value();
}

// Prefers the 1-RTT key, then 0-RTT, then the default, so the answer can change during the
// handshake and should not be cached across it.
std::size_t QuicConnection::one_rtt_tag_length() const {
    if (one_rtt_) {
        return one_rtt_->current().local->packet_tag_length();
    }
    if (zero_rtt_keys_) {
        return zero_rtt_keys_->packet.local->packet_tag_length();
    }
    return kDefaultTagLength;
}

// Reports Data-space work that is not recorded in the space's pending frames. The answer depends
// on datagram_size: a queued application datagram may fit at one size and not at a smaller one, so
// it must be asked again when the segment size shrinks.
bool QuicConnection::data_space_ready(std::size_t datagram_size) {
    return streams_.send_queue().size() > 0 || !streams_.pending().empty() || path_.challenge_pending ||
           (previous_path_ && previous_path_->challenge_pending) || !path_responses_.empty() ||
           next_datagram_fits_one_rtt_packet(datagram_size);
}

// The poll runs its stages in order, each on the plan the previous ones left:
// preparation, one packet after another of the spaces in turn (each making
// room for itself in the open datagram or a new one, then its frames), the
// last packet's end, the send-limit state, an MTU probe into an empty buffer
// and the batch handed back.
std::optional<Transmit> QuicConnection::poll_transmit_packets(Instant now, std::size_t max_datagrams,
                                                              OutputBuffer& buf) {
    TransmitPlan plan;
    if (prepare_transmit(now, max_datagrams, buf, plan) == TransmitStep::Return) {
        settle_loss_detection_timer(now);
        return std::move(plan.result);
    }
    std::size_t index = 0;
    // The index moves on only for NextSpace. Proceed comes back to the same space, which is how
    // one space fills several packets; the loop still ends, because a packet that took no frames
    // yields NextSpace.
    while (index < kPacketNumberSpaces.size()) {
        const TransmitStep step = write_next_packet(now, kPacketNumberSpaces[index], buf, plan);
        if (step == TransmitStep::Return) {
            settle_loss_detection_timer(now);
            return std::move(plan.result);
        }
        if (step == TransmitStep::EndPackets) {
            break;
        }
        if (step == TransmitStep::NextSpace) {
            ++index;
        }
    }
    // The order matters: the last packet must be finished before the send limit is judged, and the
    // probe comes after both because it needs an empty buffer. The timer is settled last since the
    // probe is a tracked packet too.
    finish_last_packet(now, buf, plan);
    settle_send_limit(now, buf, plan);
    const TransmitStep probe = write_mtu_probe(now, buf, plan);
    settle_loss_detection_timer(now);
    if (probe == TransmitStep::Return) {
        return std::move(plan.result);
    }
    return complete_transmit(buf, plan);
}

// Every packet tracked in the poll was sent at `now`, and nothing the timer
// depends on changes between packets but what tracking them records, so
// arming it once after the last one gives what arming it after each did.
void QuicConnection::settle_loss_detection_timer(Instant now) {
    if (loss_timer_due_) {
        loss_timer_due_ = false;
        set_loss_detection_timer(now);
    }
}

TransmitStep QuicConnection::prepare_transmit(Instant now, std::size_t max_datagrams, OutputBuffer& buf,
                                              TransmitPlan& plan) {
    end_on_accounting_fault(*this, stream_hooks_);
    refresh_pacing_model(now);
    refresh_admission_quantum(*this, stream_hooks_);
    stream_hooks_.completion().on_transmit_poll(now);
    if (max_datagrams == 0) {
        invariant_failed("assertion failed: max_datagrams != 0");
    }
    if (!transport_config_->enable_segmentation_offload) {
        max_datagrams = 1;
    }
    // Caps the batch at the controller's quantum. A quantum of 10000 with an MTU of 1200 allows 8
    // datagrams; a quantum of 1000 divides to 0 and is raised to 1, since otherwise a small
    // quantum would stop sending altogether.
    if (const auto quantum = path_.controller->metrics().send_quantum) {
        max_datagrams = std::min<std::size_t>(max_datagrams, std::max<std::uint64_t>(1, *quantum / path_.mtu()));
    }

    // This challenge goes to a different address than the rest of the batch, so it takes the whole
    // poll and other data waits for the next one. If no packet could be begun, the poll carries on
    // with the current path.
    if (previous_path_ && previous_path_->challenge_pending) {
        if (auto transmit = send_previous_path_challenge(now, buf)) {
            plan.result = std::move(transmit);
            return TransmitStep::Return;
        }
    }

    // Must run before any backlog is read, so that whatever a due probe queues is seen by
    // packet_intent() in this same poll.
    for (const PacketNumberSpace s : kPacketNumberSpaces) {
        space(s).queue_probe_if_due(s == PacketNumberSpace::Data && peer_supports_ack_frequency(), streams_);
    }

    if (is_drained()) {
        send_limit_ = SendLimitState::ApplicationLimited;
        return TransmitStep::Return;
    }
    // A closed connection sends nothing but its close packets, and those only while close_pending_
    // is set. write_close_packet() clears the flag once the highest keyed space has been served.
    if (is_closed()) {
        if (!close_pending_) {
            send_limit_ = SendLimitState::ApplicationLimited;
            return TransmitStep::Return;
        }
        plan.close = true;
    }

    if (transport_config_->ack_frequency) {
        schedule_ack_frequency();
    }

    plan.max_datagrams = max_datagrams;
    // Starts as the path MTU. Once a second datagram is opened it becomes the actual size of the
    // first one.
    plan.segment_size = path_.mtu();
    plan.dst = remote_ids_.active_remote_id();
    return TransmitStep::Proceed;
}

// Decides whether to ask the peer for a new acknowledgement delay. A first request is due at once;
// later ones need a change of more than 20 percent. From 25 ms, a wish for 28 ms gives 1.12 and is
// not due, while 31 ms gives 1.24 and is. A current delay of zero skips the division and counts as
// due.
void QuicConnection::schedule_ack_frequency() {
    const Duration current =
        ack_frequency_in_flight_ ? ack_frequency_in_flight_->max_ack_delay : peer_max_ack_delay_param_;
    const float ratio = current.is_zero() ? 0.0f
                                          : static_cast<float>(congestion::seconds(desired_max_ack_delay())) /
                                                static_cast<float>(congestion::seconds(current));
    const bool due = !ack_frequency_sent_ || current.is_zero() || std::abs(ratio - 1.0f) > 0.2f;
    const bool data_keys = space(PacketNumberSpace::Data).keys.has_value();
    // Assigned rather than only set, so a request still pending is withdrawn when the wanted delay
    // has moved back near the current one.
    space(PacketNumberSpace::Data).pending.ack_frequency = due && data_keys && peer_supports_ack_frequency();
}

// A space without send keys reports an empty backlog, whatever it has queued; the data stays there
// until keys arrive.
SpaceBacklog QuicConnection::space_backlog(PacketNumberSpace s, std::size_t segment_size) {
    SpaceBacklog result;
    if (!space_has_send_keys(s)) {
        return result;
    }
    const SpaceState& sp = space(s);
    result.acks = sp.pending_acks.can_send();
    result.other = !sp.pending.empty() || sp.ping_pending || sp.immediate_ack_pending ||
                   (s == PacketNumberSpace::Data && data_space_ready(segment_size));
    return result;
}

// Decides whether a space sends a packet now and whether it may hold only ACKs. It can also switch
// on plan.pad_to_mtu, which then stays on for the rest of the batch.
PacketIntent QuicConnection::packet_intent(PacketNumberSpace s, TransmitPlan& plan) {
    const SpaceBacklog backlog = space_backlog(s, plan.segment_size);
    const bool keyed = space_has_send_keys(s);
    PacketIntent intent;
    // A pending close needs a packet even when nothing else is queued, but only in a space that
    // has keys.
    if (backlog.empty() && !(plan.close && keyed)) {
        return intent;
    }
    // Only keyed spaces get here, so what is sendable besides ACKs is
    // what makes the packet ack-eliciting.
    intent.ack_eliciting = backlog.other;
    if (s == PacketNumberSpace::Data && transport_config_->pad_to_mtu) {
        plan.pad_to_mtu = true;
    }
    // Falling back to ACKs alone is possible only before the batch has a datagram. Initial
    // packets, closes and MTU-padded packets are excluded.
    intent.ack_only_candidate = keyed && s != PacketNumberSpace::Initial && backlog.acks && !plan.close &&
                                !plan.pad_to_mtu && plan.num_datagrams == 0;
    intent.ack_only = intent.ack_only_candidate && (!intent.ack_eliciting || plan.pacing_blocked_earlier);
    // Once the pacer has refused an earlier space, a later space gets through only with ACKs, and
    // that packet must not count as ack-eliciting.
    if (plan.pacing_blocked_earlier) {
        if (!intent.ack_only) {
            return intent;
        }
        intent.ack_eliciting = false;
    }
    intent.send = true;
    return intent;
}

TransmitStep QuicConnection::write_next_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf,
                                               TransmitPlan& plan) {
    PacketIntent intent = packet_intent(s, plan);
    if (!intent.send) {
        return TransmitStep::NextSpace;
    }

    const PacketKey* key = local_packet_key(s);
    if (key == nullptr) {
        invariant_failed(
            s == PacketNumberSpace::Data
                ? std::string("sending packets in the application data space requires known 0-RTT or 1-RTT keys")
                : "tried to send " + std::string(space_name(s)) + " packet without keys");
    }
    // The packet joins the open datagram if there is room for it. The previous packet is then
    // finished without padding, since this one follows directly behind it.
    if (plan.fits_open_datagram(buf.size(), key->packet_tag_length())) {
        if (plan.builder) {
            finish_open_packet(now, buf, plan);
        }
    } else {
        // Admission comes first because it may refuse: the open packet is then untouched and
        // finish_last_packet() completes it. It may also turn the intent into ACK-only, so the
        // intent must not be read for the packet before this point.
        TransmitStep step = admit_new_datagram(now, s, plan, intent);
        if (step == TransmitStep::Proceed) {
            step = close_open_datagram(now, buf, plan);
        }
        if (step == TransmitStep::Proceed) {
            step = open_next_datagram(s, buf, plan);
        }
        if (step != TransmitStep::Proceed) {
            return step;
        }
    }

    if (!begin_space_packet(now, s, buf, plan, intent.ack_eliciting)) {
        return TransmitStep::Return;
    }
    if (plan.close) {
        return write_close_packet(now, s, buf, plan);
    }
    // A Transmit has one destination, so a response to another address can go only while the batch
    // holds a single datagram. The poll returns straight after it.
    if (s == PacketNumberSpace::Data && !intent.ack_only && plan.num_datagrams == 1) {
        if (auto response = path_responses_.take_off_path(path_.remote)) {
            plan.result = send_off_path_response(now, *response, buf, plan);
            return TransmitStep::Return;
        }
    }
    return write_packet_payload(now, s, buf, plan, intent.ack_only);
}

// Checks the limits in order: batch size, anti-amplification, congestion window, pacer. The first
// two end the batch for every kind of packet, while the last two let ACKs through.
TransmitStep QuicConnection::admit_new_datagram(Instant now, PacketNumberSpace s, TransmitPlan& plan,
                                                PacketIntent& intent) {
    if (plan.num_datagrams >= plan.max_datagrams) {
        return TransmitStep::EndPackets;
    }
    // Asks whether even one byte beyond the existing datagrams is allowed. With 2 datagrams of
    // 1200 bytes it tests 2401, so a new datagram may start as long as some credit is left.
    if (path_.anti_amplification_blocked(
            congestion::sat_add(congestion::sat_mul(plan.segment_size, plan.num_datagrams), 1))) {
        trace("blocked by anti-amplification");
        path_.pacer.refill_pacing_tokens(now);
        return TransmitStep::EndPackets;
    }
    // Packets that are not ack-eliciting, and loss probes, skip the window and the pacer. Padding
    // to the MTU removes the first exemption, because padded packets count as in flight.
    if (!(intent.ack_eliciting || plan.pad_to_mtu) || space(s).loss_probes != 0) {
        return TransmitStep::Proceed;
    }

    const std::size_t untracked = plan.untracked_bytes();
    const std::uint64_t bytes_to_send = plan.segment_size + untracked;
    const std::uint64_t window = path_.controller->window();
    // The open packet is not in in_flight until it is finished, so its bytes are added separately.
    // With a window of 12000, 9600 in flight, 1200 untracked and a segment of 1200 the sum is
    // exactly 12000 and passes; one more byte would block.
    if (congestion::sat_add(path_.in_flight.bytes, bytes_to_send) > window) {
        if (s == PacketNumberSpace::Data) {
            note_held_back_datagram(*this, stream_hooks_, streams::RefusalKind::Congestion, now, bytes_to_send,
                                    std::nullopt);
        }
        path_.controller->on_cwnd_limited();
        path_.pacer.refill_pacing_tokens(now);
        trace("blocked by congestion control");
        plan.congestion_blocked = true;
        // Passing the turn on, rather than ending the batch, gives a later space the chance to
        // send its ACKs.
        if (!intent.ack_only_candidate) {
            return TransmitStep::NextSpace;
        }
        // ACKs alone go out, without waiting for the pacer.
        intent.ack_only = true;
        intent.ack_eliciting = false;
        return TransmitStep::Proceed;
    }
    if (intent.ack_only) {
        return TransmitStep::Proceed;
    }

    const Duration rtt = path_.rtt.estimate();
    // The window left after this batch's own bytes, clamped at zero: 12000 less 4800 in flight and
    // 1200 untracked leaves 6000.
    const std::uint64_t available = congestion::sat_sub(congestion::sat_sub(window, path_.in_flight.bytes), untracked);
    const auto delay = path_.pacer.pacing_delay(rtt, bytes_to_send, path_.mtu(), window, available, now);
    if (!delay) {
        return TransmitStep::Proceed;
    }
    // Arms the timer with the pacer's answer, so that sending can resume without waiting for some
    // other event.
    timers_.set(ConnectionTimer::Pacing, *delay);
    if (s == PacketNumberSpace::Data) {
        note_held_back_datagram(*this, stream_hooks_, streams::RefusalKind::Pacing, now, bytes_to_send, *delay);
    }
    trace("blocked by pacing");
    plan.congestion_blocked = true;
    if (intent.ack_only_candidate) {
        intent.ack_only = true;
        intent.ack_eliciting = false;
        return TransmitStep::Proceed;
    }
    // With no datagram yet, later spaces are still visited for their ACKs. Once one exists, the
    // batch goes out as it stands.
    plan.pacing_blocked_earlier = true;
    return plan.num_datagrams == 0 ? TransmitStep::NextSpace : TransmitStep::EndPackets;
}

TransmitStep QuicConnection::close_open_datagram(Instant now, OutputBuffer& buf, TransmitPlan& plan) {
    if (!plan.builder) {
        return TransmitStep::Proceed;
    }
    if (plan.pad_datagram) {
        plan.builder->pad_to(kMinDatagramSize);
    }
    // Segmentation offload needs every datagram but the last to have the same size, so from the
    // second on each is padded to the segment size. If batch_cut() reports a value, the batch ends
    // instead and the open packet stays for finish_last_packet(), as the last segment may be
    // shorter.
    if (plan.num_datagrams >= 2 || plan.pad_to_mtu) {
        if (const auto padding = plan.batch_cut(buf.size())) {
            if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
                sink->emit(TraceLevel::Trace, kConnectionTarget,
                           "GSO truncated by demand for " + std::to_string(*padding) + " padding bytes or loss probe",
                           {});
            }
            return TransmitStep::EndPackets;
        }
        plan.builder->pad_to(plan.segment_size);
    }
    finish_open_packet(now, buf, plan);
    return TransmitStep::Proceed;
}

TransmitStep QuicConnection::open_next_datagram(PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan) {
    // If the first datagram ended at 1100 bytes under an MTU of 1452, all further ones are cut at
    // 1100.
    if (plan.num_datagrams == 1) {
        // The first datagram's size is the batch's segment size.
        plan.segment_size = buf.size();
        plan.buf_capacity = buf.size();
        // The backlog was judged against the MTU. At the smaller size a queued application
        // datagram may no longer fit, and opening a datagram would then yield an empty packet.
        if (s == PacketNumberSpace::Data && space_backlog(s, plan.segment_size).empty()) {
            return TransmitStep::EndPackets;
        }
    }
    SpaceState& sp = space(s);
    std::size_t limit = plan.segment_size;
    // Each datagram opened here uses up one loss probe and is held to the minimum size, which
    // still gets through if the path no longer carries larger ones.
    if (sp.loss_probes > 0) {
        limit = std::min(plan.segment_size, kMinDatagramSize);
        --sp.loss_probes;
    }
    plan.open_datagram(buf, limit);
    return TransmitStep::Proceed;
}

bool QuicConnection::begin_space_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan,
                                        bool ack_eliciting) {
    // A client discards its Initial keys when it first sends a Handshake packet. The caller has
    // already finished any open Initial packet, so nothing still needs them.
    if (s == PacketNumberSpace::Handshake && side() == Side::Client && space(PacketNumberSpace::Initial).keys) {
        drop_packet_space_keys(now, PacketNumberSpace::Initial);
    }
    if (s == PacketNumberSpace::Data && one_rtt_) {
        one_rtt_->on_packet_sent();
    }
    plan.builder = begin_packet(now, s, plan.dst, buf, plan.buf_capacity, plan.datagram_start, ack_eliciting);
    if (!plan.builder) {
        return false;
    }
    // A short header has no length field, so its packet runs to the end of the datagram and
    // nothing can be coalesced after it.
    if (plan.builder->short_header) {
        plan.coalesce = false;
    }
    // Clients pad every datagram carrying an Initial packet, servers only those whose Initial is
    // ack-eliciting. Or-ing keeps the demand alive when a Handshake packet joins the datagram, and
    // the padding then falls to the last packet.
    plan.pad_datagram |= s == PacketNumberSpace::Initial && (side() == Side::Client || ack_eliciting);
    return true;
}

TransmitStep QuicConnection::write_close_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf,
                                                TransmitPlan& plan) {
    trace("sending CONNECTION_CLOSE");
    const SpaceState& sp = space(s);
    // Tests for received ranges rather than for a due ACK, so the peer gets the acknowledgement
    // even if it could have waited.
    if (!sp.pending_acks.ranges().empty()) {
        populate_ack_frame(now, receiving_ecn_, buf, s);
    }
    if (buf.size() + kCloseFrameBound < plan.builder->max_size) {
        Close reason = ConnectionClose{TransportErrorCode::NO_ERROR, std::nullopt, SharedBytes{}};
        if (const auto* closing = std::get_if<Closing>(&state_)) {
            // An application close must not show its code or reason in Initial or Handshake
            // packets, so there it becomes a bare APPLICATION_ERROR. A draining connection keeps
            // the NO_ERROR default.
            if (s == PacketNumberSpace::Data || std::holds_alternative<ConnectionClose>(closing->reason)) {
                reason = closing->reason;
            } else {
                reason = ConnectionClose{TransportErrorCode::APPLICATION_ERROR, std::nullopt, SharedBytes{}};
            }
        } else if (!std::holds_alternative<Draining>(state_)) {
            invariant_failed("tried to make a close packet when the connection wasn't closed");
        }
        encode_close_frame(buf, reason, plan.builder->max_size - buf.size());
    }
    plan.builder_contents.reset();
    // The spaces run in ascending order, so the last keyed one wins. With Initial and Handshake
    // keys, the Initial close passes on to Handshake, and only that one clears close_pending_; a
    // batch stopped in between leaves it set for the next poll.
    PacketNumberSpace highest_keyed = PacketNumberSpace::Initial;
    for (const PacketNumberSpace candidate : kPacketNumberSpaces) {
        if (space_has_send_keys(candidate)) {
            highest_keyed = candidate;
        }
    }
    if (s == highest_keyed) {
        close_pending_ = false;
        return TransmitStep::EndPackets;
    }
    return TransmitStep::NextSpace;
}

Transmit QuicConnection::send_off_path_response(Instant now, const PathResponseQueue::Entry& response,
                                                OutputBuffer& buf, TransmitPlan& plan) {
    trace("PATH_RESPONSE " + hex_token(response.token) + " (off-path)");
    encode_frame(buf, PathResponse{response.token});
    saturating_add(counters_.frame_tx.path_response, 1);
    plan.builder->pad_to(kMinDatagramSize);
    PacketContents contents;
    contents.non_retransmittable = true;
    finish_and_track_packet(*plan.builder, now, std::move(contents), buf);
    // Counted here because this transmit returns early and never reaches complete_transmit().
    count_transmit(counters_.udp_tx, 1, buf.size());
    return Transmit{response.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

TransmitStep QuicConnection::write_packet_payload(Instant now, PacketNumberSpace s, OutputBuffer& buf,
                                                  TransmitPlan& plan, bool ack_only) {
    SpaceState& sp = space(s);
    // Remembered to tell afterwards whether any frame was written behind the header.
    const std::size_t header_end = buf.size();
    PacketContents contents;
    if (ack_only) {
        contents.largest_acknowledged = populate_ack_frame(now, receiving_ecn_, buf, s);
    } else {
        contents = write_packet_frames(now, s, buf, plan.builder->max_size, plan.builder->exact_number);
    }
    // The ACK state is settled only when an ACK was really written. Just the Data space delays its
    // ACKs by timer, so only there is one stopped.
    if (contents.largest_acknowledged) {
        sp.pending_acks.acks_sent();
        if (s == PacketNumberSpace::Data) {
            timers_.stop(ConnectionTimer::MaxAckDelay);
        }
    }
    plan.pad_datagram |= contents.requires_padding;
    plan.builder_contents = std::move(contents);
    // An ACK-only packet means the window or pacer held back the rest, or that nothing else was
    // queued, so the batch ends here.
    if (ack_only) {
        return TransmitStep::EndPackets;
    }
    // Nothing fitted: what remains waits for the next datagram.
    return buf.size() == header_end ? TransmitStep::NextSpace : TransmitStep::Proceed;
}

// Clears both the builder and its contents, so the next packet cannot inherit frames recorded for
// this one.
void QuicConnection::finish_open_packet(Instant now, OutputBuffer& buf, TransmitPlan& plan) {
    finish_and_track_packet(*plan.builder, now, std::move(plan.builder_contents), buf);
    plan.builder.reset();
    plan.builder_contents.reset();
}

void QuicConnection::finish_last_packet(Instant now, OutputBuffer& buf, TransmitPlan& plan) {
    if (!plan.builder) {
        return;
    }
    if (plan.pad_datagram) {
        plan.builder->pad_to(kMinDatagramSize);
    }
    // A loss probe may have opened its datagram with less room. With a start of 0, a segment size
    // of 1452 and a capacity of 1200 the test fails and the packet is not padded past its space.
    if (plan.pad_to_mtu && plan.buf_capacity >= plan.datagram_start + plan.segment_size) {
        plan.builder->pad_to(plan.segment_size);
    }
    // Read now, because finish_open_packet() resets the builder. The controller gets one report
    // per batch, with the total bytes and this last number.
    const std::uint64_t last = plan.builder->exact_number;
    finish_open_packet(now, buf, plan);
    path_.controller->on_packet_sent(now, buf.size(), last);
    refresh_pacing_model(now);
}

void QuicConnection::settle_send_limit(Instant now, const OutputBuffer& buf, const TransmitPlan& plan) {
    // A writer refused for pacing credit alone keeps an idle bucket from
    // refilling while the pacer still holds sending back; the connection is
    // then waiting for admission, not application-limited.
    const bool awaiting_admission = awaiting_pacing_admission(*this, stream_hooks_);
    if (buf.empty() && !plan.congestion_blocked && !awaiting_admission) {
        path_.pacer.refill_pacing_tokens(now);
    }
    // Being stopped by the window or the pacer counts as NotLimited here. Only the last branch
    // tells the controller that the application had too little to send.
    if (!buf.empty() || plan.congestion_blocked) {
        send_limit_ = SendLimitState::NotLimited;
    } else if (awaiting_admission) {
        send_limit_ = SendLimitState::AwaitingAdmission;
    } else {
        send_limit_ = SendLimitState::ApplicationLimited;
        path_.controller->on_app_limited(path_.in_flight.bytes);
        path_.controller->on_poll(now);
    }
    refresh_admission_quantum(*this, stream_hooks_);
}

// A probe is larger than ordinary datagrams and may well be lost, so it travels alone, in a poll
// that produced nothing else.
TransmitStep QuicConnection::write_mtu_probe(Instant now, OutputBuffer& buf, TransmitPlan& plan) {
    if (!buf.empty() || !is_established()) {
        return TransmitStep::Proceed;
    }
    const auto probe = path_.mtud.next_mtu_probe(now, peek_packet_number(PacketNumberSpace::Data));
    if (!probe) {
        return TransmitStep::Proceed;
    }
    buf.reserve(*probe);
    auto probe_builder = begin_packet(now, PacketNumberSpace::Data, plan.dst, buf, *probe, 0, true);
    if (!probe_builder) {
        return TransmitStep::Return;
    }
    encode_frame(buf, Ping{});
    saturating_add(counters_.frame_tx.ping, 1);
    if (peer_supports_ack_frequency()) {
        encode_frame(buf, ImmediateAck{});
        saturating_add(counters_.frame_tx.immediate_ack, 1);
    }
    // The frames take only a few bytes; it is the padding that brings the packet to the size under
    // test.
    probe_builder->pad_to(*probe);
    PacketContents contents;
    contents.non_retransmittable = true;
    finish_and_track_packet(*probe_builder, now, std::move(contents), buf);
    saturating_add(counters_.path.sent_plpmtud_probes, 1);
    // Lets complete_transmit() count one datagram and leave out the segment size.
    plan.num_datagrams = 1;
    trace("writing MTUD probe", {{"probe_size", std::to_string(*probe)}});
    return TransmitStep::Proceed;
}

// The segment size is given only for a batch of several datagrams. Three of 1200, 1200 and 700
// bytes go out as 3100 bytes with a segment size of 1200.
std::optional<Transmit> QuicConnection::complete_transmit(const OutputBuffer& buf, const TransmitPlan& plan) {
    if (buf.empty()) {
        return std::nullopt;
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(
            TraceLevel::Trace, kConnectionTarget,
            "sending " + std::to_string(buf.size()) + " bytes in " + std::to_string(plan.num_datagrams) + " datagrams",
            {});
    }
    path_.total_sent = congestion::sat_add(path_.total_sent, buf.size());
    count_transmit(counters_.udp_tx, plan.num_datagrams, buf.size());
    return Transmit{path_.remote, path_.sending_ecn ? std::optional{EcnCodepoint::Ect0} : std::nullopt, buf.size(),
                    plan.num_datagrams != 1 ? std::optional{plan.segment_size} : std::nullopt, local_ip_};
}

std::optional<Transmit> QuicConnection::send_previous_path_challenge(Instant now, OutputBuffer& buf) {
    PathRecord& previous = *previous_path_;
    // Cleared before the packet is begun, so each request leads to one attempt. A pending
    // challenge must have its token stored.
    previous.challenge_pending = false;
    if (!previous.challenge) {
        invariant_failed("previous path challenge pending without token");
    }
    buf.reserve(kMinDatagramSize);
    auto builder = begin_packet(now, PacketNumberSpace::Data, previous_path_cid_, buf, buf.capacity(), 0, false);
    if (!builder) {
        return std::nullopt;
    }
    trace("validating previous path with PATH_CHALLENGE " + hex_token(*previous.challenge));
    encode_frame(buf, PathChallenge{*previous.challenge});
    saturating_add(counters_.frame_tx.path_challenge, 1);
    builder->pad_to(kMinDatagramSize);
    // Finished without tracking, unlike the other packets here: it was begun as not ack-eliciting
    // and records no contents for loss detection.
    finish_packet(*builder, buf);
    count_transmit(counters_.udp_tx, 1, buf.size());
    return Transmit{previous.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

}  // namespace korvane::quic
