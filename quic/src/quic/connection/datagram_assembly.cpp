// poll_transmit_packets: the only way bytes leave a connection. One call
// walks the Initial, Handshake and Data spaces, coalesces long-header
// packets into one datagram, opens further datagrams of one size for
// segmentation offload, and stops at the first limit that applies.
#include <algorithm>
#include <string>

#include "quic/coding/invariant.hpp"
#include "quic/connection/connection_admission.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/packet/packet_number.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

constexpr std::size_t kMinPacketSpace = 87;
constexpr std::size_t kDefaultTagLength = 16;
constexpr std::size_t kMinInitialDatagram = 1200;
constexpr std::size_t kBatchPaddingAllowance = 16;
constexpr std::size_t kCloseFrameBound = 25;

void trace(std::string_view message, std::initializer_list<TraceField> fields = {})
{
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, message, fields);
    }
}

// One transmit handed to the socket: `datagrams` datagrams of `bytes` in all.
void count_transmit(UdpTransmitCounters& tx, std::uint64_t datagrams, std::uint64_t bytes)
{
    saturating_add(tx.datagrams, datagrams);
    saturating_add(tx.bytes, bytes);
    saturating_add(tx.ios, 1);
}

}  // namespace

bool QuicConnection::space_has_send_keys(PacketNumberSpace s) const
{
    if (s == PacketNumberSpace::Data) {
        return space(s).keys.has_value() || (side() == Side::Client && zero_rtt_keys_.has_value());
    }
    return space(s).keys.has_value();
}

std::size_t QuicConnection::one_rtt_tag_length() const
{
    if (one_rtt_) {
        return one_rtt_->current().local->packet_tag_length();
    }
    if (zero_rtt_keys_) {
        return zero_rtt_keys_->packet.local->packet_tag_length();
    }
    return kDefaultTagLength;
}

bool QuicConnection::data_space_ready(std::size_t datagram_size)
{
    return streams_.send_queue().size() > 0 || !streams_.pending().empty() || path_.challenge_pending ||
           (previous_path_ && previous_path_->challenge_pending) || !path_responses_.empty() ||
           next_datagram_fits_one_rtt_packet(datagram_size);
}

std::optional<Transmit> QuicConnection::poll_transmit_packets(Instant now, std::size_t max_datagrams, OutputBuffer& buf)
{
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
    if (const auto quantum = path_.controller->metrics().send_quantum) {
        max_datagrams = std::min<std::size_t>(max_datagrams, std::max<std::uint64_t>(1, *quantum / path_.mtu()));
    }

    if (previous_path_ && previous_path_->challenge_pending) {
        if (auto transmit = send_previous_path_challenge(now, buf)) {
            return transmit;
        }
    }

    for (const PacketNumberSpace s : kPacketNumberSpaces) {
        space(s).queue_probe_if_due(s == PacketNumberSpace::Data && peer_supports_ack_frequency(), streams_);
    }

    bool close = false;
    if (is_drained()) {
        send_limit_ = SendLimitState::ApplicationLimited;
        return std::nullopt;
    }
    if (is_closed()) {
        if (!close_pending_) {
            send_limit_ = SendLimitState::ApplicationLimited;
            return std::nullopt;
        }
        close = true;
    }

    if (transport_config_->ack_frequency) {
        const Duration current = ack_frequency_in_flight_ ? ack_frequency_in_flight_->max_ack_delay : peer_max_ack_delay_param_;
        const float ratio = current.is_zero() ? 0.0f
                                              : static_cast<float>(congestion::seconds(desired_max_ack_delay())) /
                                                    static_cast<float>(congestion::seconds(current));
        const bool due = !ack_frequency_sent_ || current.is_zero() || std::abs(ratio - 1.0f) > 0.2f;
        const bool data_keys = space(PacketNumberSpace::Data).keys.has_value();
        space(PacketNumberSpace::Data).pending.ack_frequency = due && data_keys && peer_supports_ack_frequency();
    }

    std::size_t num_datagrams = 0;
    std::size_t segment_size = path_.mtu();
    std::size_t buf_capacity = 0;
    std::size_t datagram_start = 0;
    std::optional<PacketBuilder> builder;
    std::optional<PacketContents> builder_contents;
    bool coalesce = true;
    bool pad_datagram = false;
    bool pad_to_mtu = false;
    bool congestion_blocked = false;
    bool pacing_blocked_earlier = false;
    const ConnectionId dst = remote_ids_.active_remote_id();

    struct Sendable {
        bool acks = false;
        bool other = false;
    };
    const auto sendable = [&](PacketNumberSpace s) {
        Sendable result;
        if (!space_has_send_keys(s)) {
            return result;
        }
        const SpaceState& sp = space(s);
        result.acks = sp.pending_acks.can_send();
        result.other = !sp.pending.empty() || sp.ping_pending || sp.immediate_ack_pending ||
                       (s == PacketNumberSpace::Data && data_space_ready(segment_size));
        return result;
    };
    const auto finish_open = [&] {
        finish_and_track_packet(*builder, now, std::move(builder_contents), buf);
        builder.reset();
        builder_contents.reset();
    };

    std::size_t index = 0;
    while (index < kPacketNumberSpaces.size()) {
        const PacketNumberSpace s = kPacketNumberSpaces[index];
        SpaceState& sp = space(s);
        const Sendable can = sendable(s);
        const bool keyed = space_has_send_keys(s);
        if (!can.acks && !can.other && !(close && keyed)) {
            ++index;
            continue;
        }
        // Only keyed spaces get here, so what is sendable besides ACKs is
        // what makes the packet ack-eliciting.
        bool ack_eliciting = can.other;
        if (s == PacketNumberSpace::Data && transport_config_->pad_to_mtu) {
            pad_to_mtu = true;
        }
        const bool ack_only_candidate = keyed && s != PacketNumberSpace::Initial && can.acks && !close &&
                                        !pad_to_mtu && num_datagrams == 0;
        bool ack_only = ack_only_candidate && (!ack_eliciting || pacing_blocked_earlier);
        if (pacing_blocked_earlier) {
            if (!ack_only) {
                ++index;
                continue;
            }
            ack_eliciting = false;
        }

        const PacketKey* key = local_packet_key(s);
        if (key == nullptr) {
            invariant_failed(s == PacketNumberSpace::Data
                                 ? std::string("sending packets in the application data space requires known 0-RTT or 1-RTT keys")
                                 : "tried to send " + std::string(space_name(s)) + " packet without keys");
        }
        const std::size_t tag = key->packet_tag_length();
        const std::size_t buffer_end = builder ? std::max(buf.size(), builder->min_size + builder->tag_len) : buf.size();
        if (coalesce && buf_capacity >= buffer_end && buf_capacity - buffer_end >= kMinPacketSpace + tag) {
            if (builder) {
                finish_open();
            }
        } else {
            if (num_datagrams >= max_datagrams) {
                break;
            }
            if (path_.anti_amplification_blocked(
                    congestion::sat_add(congestion::sat_mul(segment_size, num_datagrams), 1))) {
                trace("blocked by anti-amplification");
                path_.pacer.refill_pacing_tokens(now);
                break;
            }
            if ((ack_eliciting || pad_to_mtu) && sp.loss_probes == 0) {
                const std::size_t untracked = builder ? buf_capacity - builder->header.start : 0;
                const std::uint64_t bytes_to_send = segment_size + untracked;
                const std::uint64_t window = path_.controller->window();
                bool skip_pacing = false;
                if (congestion::sat_add(path_.in_flight.bytes, bytes_to_send) > window) {
                    if (s == PacketNumberSpace::Data) {
                        note_held_back_datagram(*this, stream_hooks_, streams::RefusalKind::Congestion, now,
                                                bytes_to_send, std::nullopt);
                    }
                    path_.controller->on_cwnd_limited();
                    path_.pacer.refill_pacing_tokens(now);
                    trace("blocked by congestion control");
                    congestion_blocked = true;
                    if (ack_only_candidate) {
                        ack_only = true;
                        ack_eliciting = false;
                        skip_pacing = true;
                    } else {
                        ++index;
                        continue;
                    }
                }
                if (!skip_pacing && !ack_only) {
                    const Duration rtt = path_.rtt.estimate();
                    const std::uint64_t available =
                        congestion::sat_sub(congestion::sat_sub(window, path_.in_flight.bytes), untracked);
                    if (const auto delay = path_.pacer.pacing_delay(rtt, bytes_to_send, path_.mtu(), window,
                                                                     available, now)) {
                        timers_.set(ConnectionTimer::Pacing, *delay);
                        if (s == PacketNumberSpace::Data) {
                            note_held_back_datagram(*this, stream_hooks_, streams::RefusalKind::Pacing, now,
                                                    bytes_to_send, *delay);
                        }
                        trace("blocked by pacing");
                        congestion_blocked = true;
                        if (ack_only_candidate) {
                            ack_only = true;
                            ack_eliciting = false;
                        } else {
                            pacing_blocked_earlier = true;
                            if (num_datagrams == 0) {
                                ++index;
                                continue;
                            }
                            break;
                        }
                    }
                }
            }
            if (builder) {
                if (pad_datagram) {
                    builder->pad_to(kMinInitialDatagram);
                }
                if (num_datagrams >= 2 || pad_to_mtu) {
                    const std::size_t unpadded = std::max(builder->min_size, buf.size()) - datagram_start + builder->tag_len;
                    if ((unpadded + kBatchPaddingAllowance < segment_size && !pad_to_mtu) ||
                        datagram_start + segment_size > buf_capacity) {
                        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
                            sink->emit(TraceLevel::Trace, kConnectionTarget,
                                       "GSO truncated by demand for " +
                                           std::to_string(segment_size - std::min(segment_size, unpadded)) +
                                           " padding bytes or loss probe",
                                       {});
                        }
                        break;
                    }
                    builder->pad_to(segment_size);
                }
                finish_open();
            }
            if (num_datagrams == 1) {
                segment_size = buf.size();
                buf_capacity = buf.size();
                if (s == PacketNumberSpace::Data) {
                    const Sendable again = sendable(s);
                    if (!again.acks && !again.other) {
                        break;
                    }
                }
            }
            std::size_t limit = segment_size;
            if (sp.loss_probes > 0) {
                limit = std::min(segment_size, kMinInitialDatagram);
                --sp.loss_probes;
            }
            buf_capacity += limit;
            if (buf.capacity() < buf_capacity) {
                buf.reserve(std::max(buf_capacity, max_datagrams * segment_size));
            }
            ++num_datagrams;
            coalesce = true;
            pad_datagram = false;
            datagram_start = buf.size();
        }

        if (s == PacketNumberSpace::Handshake && side() == Side::Client &&
            space(PacketNumberSpace::Initial).keys) {
            drop_packet_space_keys(now, PacketNumberSpace::Initial);
        }
        if (s == PacketNumberSpace::Data && one_rtt_) {
            one_rtt_->on_packet_sent();
        }

        builder = begin_packet(now, s, dst, buf, buf_capacity, datagram_start, ack_eliciting);
        if (!builder) {
            return std::nullopt;
        }
        if (builder->short_header) {
            coalesce = false;
        }
        pad_datagram |= s == PacketNumberSpace::Initial && (side() == Side::Client || ack_eliciting);
        const std::size_t header_end = buf.size();

        if (close) {
            trace("sending CONNECTION_CLOSE");
            if (!sp.pending_acks.ranges().empty()) {
                populate_ack_frame(now, receiving_ecn_, buf, s);
            }
            if (buf.size() + kCloseFrameBound < builder->max_size) {
                Close reason = ConnectionClose{TransportErrorCode::NO_ERROR, std::nullopt, SharedBytes{}};
                if (const auto* closing = std::get_if<Closing>(&state_)) {
                    if (s == PacketNumberSpace::Data || std::holds_alternative<ConnectionClose>(closing->reason)) {
                        reason = closing->reason;
                    } else {
                        reason = ConnectionClose{TransportErrorCode::APPLICATION_ERROR, std::nullopt, SharedBytes{}};
                    }
                } else if (!std::holds_alternative<Draining>(state_)) {
                    invariant_failed("tried to make a close packet when the connection wasn't closed");
                }
                encode_close_frame(buf, reason, builder->max_size - buf.size());
            }
            builder_contents.reset();
            PacketNumberSpace highest_keyed = PacketNumberSpace::Initial;
            for (const PacketNumberSpace candidate : kPacketNumberSpaces) {
                if (space_has_send_keys(candidate)) {
                    highest_keyed = candidate;
                }
            }
            if (s == highest_keyed) {
                close_pending_ = false;
                break;
            }
            ++index;
            continue;
        }

        if (s == PacketNumberSpace::Data && !ack_only && num_datagrams == 1) {
            if (auto response = path_responses_.take_off_path(path_.remote)) {
                trace("PATH_RESPONSE " + hex_token(response->token) + " (off-path)");
                encode_frame(buf, PathResponse{response->token});
                saturating_add(counters_.frame_tx.path_response, 1);
                builder->pad_to(kMinInitialDatagram);
                PacketContents contents;
                contents.non_retransmittable = true;
                finish_and_track_packet(*builder, now, std::move(contents), buf);
                count_transmit(counters_.udp_tx, 1, buf.size());
                return Transmit{response->remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
            }
        }

        PacketContents contents;
        if (ack_only) {
            contents.largest_acknowledged = populate_ack_frame(now, receiving_ecn_, buf, s);
        } else {
            contents = write_packet_frames(now, s, buf, builder->max_size, builder->exact_number);
        }
        if (contents.largest_acknowledged) {
            sp.pending_acks.acks_sent();
            if (s == PacketNumberSpace::Data) {
                timers_.stop(ConnectionTimer::MaxAckDelay);
            }
        }
        pad_datagram |= contents.requires_padding;
        builder_contents = std::move(contents);
        if (ack_only) {
            break;
        }
        if (buf.size() == header_end) {
            // Nothing fitted: what remains waits for the next datagram.
            ++index;
        }
    }

    if (builder) {
        if (pad_datagram) {
            builder->pad_to(kMinInitialDatagram);
        }
        if (pad_to_mtu && buf_capacity >= datagram_start + segment_size) {
            builder->pad_to(segment_size);
        }
        const std::uint64_t last = builder->exact_number;
        finish_open();
        path_.controller->on_packet_sent(now, buf.size(), last);
        refresh_pacing_model(now);
    }

    // A writer refused for pacing credit alone keeps an idle bucket from
    // refilling while the pacer still holds sending back; the connection is
    // then waiting for admission, not application-limited.
    const bool awaiting_admission = awaiting_pacing_admission(*this, stream_hooks_);
    if (buf.empty() && !congestion_blocked && !awaiting_admission) {
        path_.pacer.refill_pacing_tokens(now);
    }
    if (!buf.empty() || congestion_blocked) {
        send_limit_ = SendLimitState::NotLimited;
    } else if (awaiting_admission) {
        send_limit_ = SendLimitState::AwaitingAdmission;
    } else {
        send_limit_ = SendLimitState::ApplicationLimited;
        path_.controller->on_app_limited(path_.in_flight.bytes);
        path_.controller->on_poll(now);
    }
    refresh_admission_quantum(*this, stream_hooks_);

    if (buf.empty() && is_established()) {
        if (auto probe = path_.mtud.next_mtu_probe(now, peek_packet_number(PacketNumberSpace::Data))) {
            buf.reserve(*probe);
            auto probe_builder = begin_packet(now, PacketNumberSpace::Data, dst, buf, *probe, 0, true);
            if (!probe_builder) {
                return std::nullopt;
            }
            encode_frame(buf, Ping{});
            saturating_add(counters_.frame_tx.ping, 1);
            if (peer_supports_ack_frequency()) {
                encode_frame(buf, ImmediateAck{});
                saturating_add(counters_.frame_tx.immediate_ack, 1);
            }
            probe_builder->pad_to(*probe);
            PacketContents contents;
            contents.non_retransmittable = true;
            finish_and_track_packet(*probe_builder, now, std::move(contents), buf);
            saturating_add(counters_.path.sent_plpmtud_probes, 1);
            num_datagrams = 1;
            trace("writing MTUD probe", {{"probe_size", std::to_string(*probe)}});
        }
    }

    if (buf.empty()) {
        return std::nullopt;
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget,
                   "sending " + std::to_string(buf.size()) + " bytes in " + std::to_string(num_datagrams) +
                       " datagrams",
                   {});
    }
    path_.total_sent = congestion::sat_add(path_.total_sent, buf.size());
    count_transmit(counters_.udp_tx, num_datagrams, buf.size());
    return Transmit{path_.remote, path_.sending_ecn ? std::optional{EcnCodepoint::Ect0} : std::nullopt, buf.size(),
                    num_datagrams != 1 ? std::optional{segment_size} : std::nullopt, local_ip_};
}

std::optional<Transmit> QuicConnection::send_previous_path_challenge(Instant now, OutputBuffer& buf)
{
    PathRecord& previous = *previous_path_;
    previous.challenge_pending = false;
    if (!previous.challenge) {
        invariant_failed("previous path challenge pending without token");
    }
    buf.reserve(kMinInitialDatagram);
    auto builder = begin_packet(now, PacketNumberSpace::Data, previous_path_cid_, buf, buf.capacity(), 0,
                                false);
    if (!builder) {
        return std::nullopt;
    }
    trace("validating previous path with PATH_CHALLENGE " + hex_token(*previous.challenge));
    encode_frame(buf, PathChallenge{*previous.challenge});
    saturating_add(counters_.frame_tx.path_challenge, 1);
    builder->pad_to(kMinInitialDatagram);
    finish_packet(*builder, buf);
    count_transmit(counters_.udp_tx, 1, buf.size());
    return Transmit{previous.remote, std::nullopt, buf.size(), std::nullopt, local_ip_};
}

}  // namespace korvane::quic
