// Frames of 0-RTT and 1-RTT packets, in wire order, each applied to the
// part of the connection it concerns.
#include <fmt/format.h>

#include <algorithm>

#include "quic/connection/frame_receipt.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/recovery/rtt_tracker.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Walks the decrypted payload of a 0-RTT or 1-RTT packet and applies its frames to streams,
// acknowledgements, ids, paths and the handshake. process_packet_frames drives the walk:
// well-formed STREAM and ACK frames come straight out of the decoder, the others go through next()
// to handle_data_frame, which picks the branch by frame type. The first failing frame ends the
// walk with a TransportError, while the effects of the frames before it stay. What concerns the
// packet as a whole, namely its acknowledgement, a close by the peer and a move to a new address,
// waits until the last frame is handled.
TransportError violation(TransportErrorCode code, std::string reason) {
    return TransportError{code, std::nullopt, std::move(reason)};
}

// How long an ACK of ack-eliciting packets may wait for more: our maximum
// ACK delay, or a quarter of the path's least round trip once one was
// measured, when that is shorter, but not below the timer granularity. The
// last packet of a flight waits the whole delay, as no second one comes to
// send its ACK at once; a peer whose window or stream credit waits on that
// ACK would sit idle for many round trips on a short path.
Duration delayed_ack_wait(Duration max_ack_delay, const RttTracker& rtt) {
    if (!rtt.smoothed()) {
        return max_ack_delay;
    }
    // With a maximum delay of 25 ms, a least round trip of 40 ms gives a wait of 10 ms, while one
    // of 200 ms gives a quarter of 50 ms and so the full 25 ms. The outer min comes last, so a
    // maximum delay below kGranularity wins over the floor.
    return std::min(max_ack_delay, std::max(rtt.minimum() / 4, kGranularity));
}

// PADDING is probing too but is not listed, because process_packet_frames skips it before asking.
// A packet made of these frames and padding alone does not move the connection to a new address.
bool is_probing(const Frame& frame) {
    return std::holds_alternative<NewConnectionId>(frame) || std::holds_alternative<PathChallenge>(frame) ||
           std::holds_alternative<PathResponse>(frame);
}

// The sink is looked up before any text is built, so frames cost no formatting while tracing is
// off.
void trace_received(const Frame& frame) {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        if (const auto* c = std::get_if<Crypto>(&frame)) {
            sink->emit(TraceLevel::Trace, kConnectionTarget, "got crypto frame",
                       {{"offset", std::to_string(c->offset)}, {"len", std::to_string(c->data.size())}});
        } else if (const auto* s = std::get_if<Stream>(&frame)) {
            sink->emit(TraceLevel::Trace, kConnectionTarget, "got stream frame",
                       {{"id", s->id.to_string()},
                        {"offset", std::to_string(s->offset)},
                        {"len", std::to_string(s->data.size())},
                        {"fin", s->fin ? "true" : "false"}});
        } else if (const auto* d = std::get_if<Datagram>(&frame)) {
            sink->emit(TraceLevel::Trace, kConnectionTarget, "got datagram frame",
                       {{"len", std::to_string(d->data.size())}});
        } else {
            sink->emit(TraceLevel::Trace, kConnectionTarget, fmt::format("got frame {}", frame_debug_form(frame)), {});
        }
    }
}

// Builds the Frame that the direct way skipped, so both ways trace alike. It slices the decoder's
// payload, so it has to run before take_payload gives that buffer away.
void trace_received_stream(const FrameDecoder& frames, const FrameDecoder::StreamFields& frame) {
    trace_received(
        Frame{Stream{StreamId(frame.id), frame.offset, frame.fin, frames.payload().slice(frame.start, frame.length)}});
}

void trace_debug(std::string_view message, std::initializer_list<TraceField> fields = {}) {
    emit_trace(TraceLevel::Debug, kConnectionTarget, message, fields);
}

}  // namespace

// Expects a payload that is already decrypted and whose packet number passed the duplicate check.
// On an error it returns from inside the loop, so the packet is not recorded for acknowledgement
// and neither a pending close nor a migration takes place.
std::expected<void, TransportError> QuicConnection::process_packet_frames(Instant now,
                                                                          const asio::ip::udp::endpoint& remote,
                                                                          std::uint64_t packet_number, bool zero_rtt,
                                                                          SharedBytes payload) {
    // A packet must hold at least one frame. A payload of nothing but PADDING passes this test and
    // is recorded below as not ack-eliciting.
    if (payload.empty()) {
        return std::unexpected(violation(TransportErrorCode::PROTOCOL_VIOLATION, "packet payload is empty"));
    }
    // Read before the payload moves into the decoder. Stream and crypto data are handed on
    // together with the size of the whole payload they came in.
    const std::uint64_t payload_length = payload.size();
    bool ack_eliciting = false;
    bool probing_only = true;
    // A CLOSE is kept here until the loop ends, so that frames behind it still take effect and the
    // packet is recorded first. Of several, the last one counts.
    std::optional<Close> pending_close;
    FrameCounters& counts = counters_.frame_rx;
    FrameDecoder frames(std::move(payload));
    // Whether STREAM and ACK frames are traced, asked once per packet.
    const bool tracing = trace_sink_for(TraceLevel::Trace, kConnectionTarget) != nullptr;
    // STREAM and ACK frames, which fill data packets, go straight from the
    // payload into these records; every other frame, and a malformed one,
    // takes the general way below.
    FrameDecoder::StreamFields stream;
    Ack ack;
    for (;;) {
        if (const std::optional<std::uint8_t> type = frames.peek_type()) {
            // STREAM owns eight type codes, since its low three bits tell whether an offset, a
            // length and the end of the stream are present.
            if (*type >= FrameType::STREAM.code() && *type <= FrameType::STREAM.code() + 0x07 &&
                frames.take_stream_fields(stream)) {
                saturating_add(counts.stream, 1);
                if (tracing) {
                    trace_received_stream(frames, stream);
                }
                // Set by hand, as this way bypasses the general checks that follow next().
                ack_eliciting = true;
                probing_only = false;
                // A frame that ends the payload takes the payload's own
                // reference along with its bytes.
                const bool last = stream.start + stream.length == frames.payload().size();
                // In a payload of 1200 bytes, data starting at 10 with a length of 1190 ends at
                // 1200 and takes the buffer itself; with a length of 500 it ends at 510 and gets a
                // slice. After take_payload the decoder must not be read again, hence the break
                // below.
                SharedBytes bytes = last ? frames.take_payload(stream.start, stream.length)
                                         : frames.payload().slice(stream.start, stream.length);
                auto credit = streams_.received_stream_bytes(StreamId(stream.id), stream.offset, stream.fin,
                                                             std::move(bytes), payload_length);
                if (!credit) {
                    return std::unexpected(std::move(credit.error()));
                }
                // The flag is raised but not lowered here, so a later frame that frees no credit
                // does not cancel an earlier request for MAX_DATA.
                if (*credit) {
                    streams_.pending().max_data = true;
                }
                if (last) {
                    break;
                }
                continue;
            }
            if ((*type == FrameType::ACK.code() || *type == FrameType::ACK_ECN.code()) && frames.take_ack(ack)) {
                saturating_add(counts.acks, 1);
                if (tracing) {
                    trace_received(Frame{ack});
                }
                // ack_eliciting stays as it was: if a bare ACK asked for an ACK, both ends would
                // answer each other without end.
                probing_only = false;
                if (auto taken = process_ack_frame(now, PacketNumberSpace::Data, ack); !taken) {
                    return taken;
                }
                continue;
            }
        }
        if (frames.done()) {
            break;
        }
        auto item = frames.next();
        if (!item) {
            break;
        }
        // The outer optional tells whether there was another frame, the inner result whether it
        // could be decoded.
        if (!*item) {
            return std::unexpected(frame_decode_failure(item->error()));
        }
        Frame& frame = **item;
        // Skipped before the counters and both flags, since PADDING neither asks for an ACK nor
        // makes a packet non-probing.
        if (std::holds_alternative<Padding>(frame)) {
            continue;
        }
        // Counted and traced before the 0-RTT check, so a refused frame shows up in both.
        count_received_frame(counts, frame);
        trace_received(frame);
        const auto* close = std::get_if<Close>(&frame);
        if (zero_rtt && (std::holds_alternative<Crypto>(frame) ||
                         (close != nullptr && std::holds_alternative<ApplicationClose>(*close)))) {
            return std::unexpected(violation(TransportErrorCode::PROTOCOL_VIOLATION, "illegal frame type in 0-RTT"));
        }
        if (!std::holds_alternative<Ack>(frame) && close == nullptr) {
            ack_eliciting = true;
        }
        if (!is_probing(frame)) {
            probing_only = false;
        }
        if (auto handled = handle_data_frame(now, remote, packet_number, payload_length, frame, pending_close);
            !handled) {
            return handled;
        }
    }

    SpaceState& data = space(PacketNumberSpace::Data);
    // A true result asks for the delay timer, counted from this packet's arrival; on false the
    // timer keeps its present deadline.
    if (data.pending_acks.packet_received(now, packet_number, ack_eliciting, data.duplicates)) {
        timers_.set(ConnectionTimer::MaxAckDelay, now + delayed_ack_wait(own_max_ack_delay_, path_.rtt));
    }
    streams_.note_max_streams_due();

    if (pending_close) {
        enter_draining_after_peer_close(std::move(*pending_close));
        close_pending_ = true;
    }
    // Only the highest-numbered packet may move the connection: if packet 41 came from a new
    // address, packet 40 arriving late from the old one must not pull it back.
    if (!probing_only && packet_number == data.highest_received && !same_endpoint(remote, path_.remote)) {
        migrate_connection(now, remote);
    }
    return {};
}

// Tries the frame types in turn, and the branch that matches returns. STREAM and ACK frames can
// still get here when the direct way declined them. The frame is taken as mutable because stream
// data, datagrams and a close are moved out of it, so the caller must read what it needs from the
// frame before this call.
std::expected<void, TransportError> QuicConnection::handle_data_frame(Instant now,
                                                                      const asio::ip::udp::endpoint& remote,
                                                                      std::uint64_t packet_number,
                                                                      std::uint64_t payload_length, Frame& frame,
                                                                      std::optional<Close>& pending_close) {
    const Side side = this->side();
    auto& pending = streams_.pending();
    if (const auto* ack = std::get_if<Ack>(&frame)) {
        return process_ack_frame(now, PacketNumberSpace::Data, *ack);
    }
    if (const auto* reset = std::get_if<ResetStream>(&frame)) {
        auto credit = streams_.received_reset(*reset);
        if (!credit) {
            return std::unexpected(std::move(credit.error()));
        }
        pending.max_data = pending.max_data || *credit;
        // The peer sends nothing more on a stream it has reset, so a queued MAX_STREAM_DATA for it
        // would serve no purpose.
        pending.max_stream_data.erase(reset->id);
        return {};
    }
    if (const auto* stop = std::get_if<StopSending>(&frame)) {
        // Our own streams exist up to next_local: if that is 3, indexes 0 to 2 are open and a
        // STOP_SENDING for index 3 is an error.
        if (stop->id.initiator() == side && stop->id.index() >= streams_.next_local(stop->id.dir())) {
            return std::unexpected(
                violation(TransportErrorCode::STREAM_STATE_ERROR, "STOP_SENDING on unopened stream"));
        }
        if (stop->id.initiator() != side && stop->id.dir() == Dir::Uni) {
            trace_debug(fmt::format("got STOP_SENDING on recv-only {}", stop->id.to_string()));
            return std::unexpected(
                violation(TransportErrorCode::STREAM_STATE_ERROR, "STOP_SENDING on recv-only stream"));
        }
        if (auto error = streams_.check_peer_stream_limit(stop->id)) return std::unexpected(std::move(*error));
        streams_.received_stop_sending(*stop);
        return {};
    }
    if (const auto* crypto = std::get_if<Crypto>(&frame)) {
        return take_crypto_frame(PacketNumberSpace::Data, *crypto, payload_length);
    }
    if (const auto* token = std::get_if<NewToken>(&frame)) {
        // The client alternative of side_ is absent on a server, which must not receive this
        // frame.
        const auto* client = std::get_if<ClientSideData>(&side_);
        if (client == nullptr) {
            return std::unexpected(violation(TransportErrorCode::PROTOCOL_VIOLATION, "client sent NEW_TOKEN"));
        }
        if (token->token.empty()) {
            return std::unexpected(violation(TransportErrorCode::FRAME_ENCODING_ERROR, "empty token"));
        }
        emit_trace(TraceLevel::Trace, kConnectionTarget, "got new token");
        if (client->token_store) {
            client->token_store->store_token(client->server_name, path_.remote, token->token);
        }
        return {};
    }
    if (auto* stream = std::get_if<Stream>(&frame)) {
        return take_stream_frame(*stream, payload_length);
    }
    if (const auto* max_data = std::get_if<MaxData>(&frame)) {
        streams_.received_max_data(max_data->value.value());
        return {};
    }
    if (const auto* max_stream_data = std::get_if<MaxStreamData>(&frame)) {
        return streams_.received_max_stream_data(max_stream_data->id, max_stream_data->offset);
    }
    if (const auto* max_streams = std::get_if<MaxStreams>(&frame)) {
        // A stream id has 62 bits, two of which give initiator and direction, so a larger count
        // could not be expressed in ids. A count equal to the maximum passes.
        if (max_streams->count > kMaxStreamCount) {
            return std::unexpected(violation(TransportErrorCode::FRAME_ENCODING_ERROR, "unrepresentable stream limit"));
        }
        streams_.received_max_streams(max_streams->dir, max_streams->count);
        return {};
    }
    if (const auto* blocked = std::get_if<DataBlocked>(&frame)) {
        trace_debug("peer claims to be blocked at connection level", {{"offset", std::to_string(blocked->offset)}});
        return {};
    }
    if (const auto* blocked = std::get_if<StreamDataBlocked>(&frame)) {
        if (blocked->id.initiator() == side && blocked->id.dir() == Dir::Uni) {
            trace_debug(fmt::format("got STREAM_DATA_BLOCKED on send-only {}", blocked->id.to_string()));
            return std::unexpected(
                violation(TransportErrorCode::STREAM_STATE_ERROR, "STREAM_DATA_BLOCKED on send-only stream"));
        }
        if (auto error = streams_.check_peer_stream_limit(blocked->id)) return std::unexpected(std::move(*error));
        trace_debug("peer claims to be blocked at stream level",
                    {{"stream", blocked->id.to_string()}, {"offset", std::to_string(blocked->offset)}});
        return {};
    }
    if (const auto* blocked = std::get_if<StreamsBlocked>(&frame)) {
        if (blocked->limit > kMaxStreamCount) {
            return std::unexpected(violation(TransportErrorCode::FRAME_ENCODING_ERROR, "unrepresentable stream limit"));
        }
        trace_debug(fmt::format("peer claims to be blocked opening more than {} {} streams", blocked->limit,
                                blocked->dir == Dir::Bi ? "bidirectional" : "unidirectional"));
        return {};
    }
    if (const auto* issued = std::get_if<NewConnectionId>(&frame)) {
        return take_new_connection_id(*issued);
    }
    if (const auto* retired = std::get_if<RetireConnectionId>(&frame)) {
        return take_retire_connection_id(now, retired->sequence);
    }
    // The sender's address goes along because the answer belongs on the path the challenge came
    // from, which need not be the one in use.
    if (const auto* challenge = std::get_if<PathChallenge>(&frame)) {
        take_path_challenge(packet_number, challenge->token, remote);
        return {};
    }
    if (const auto* response = std::get_if<PathResponse>(&frame)) {
        take_path_response(response->token, remote);
        return {};
    }
    if (auto* close = std::get_if<Close>(&frame)) {
        pending_close = std::move(*close);
        return {};
    }
    if (const auto* frequency = std::get_if<AckFrequency>(&frame)) {
        return take_ack_frequency(*frequency);
    }
    if (std::holds_alternative<ImmediateAck>(frame)) {
        space(PacketNumberSpace::Data).pending_acks.set_immediate_ack_required();
        return {};
    }
    if (std::holds_alternative<HandshakeDone>(frame)) {
        if (side == Side::Server) {
            return std::unexpected(violation(TransportErrorCode::PROTOCOL_VIOLATION, "client sent HANDSHAKE_DONE"));
        }
        // The server confirmed the handshake.
        handshake_confirmed_ = true;
        // The frame may arrive more than once; the keys are gone after the first, and the test
        // keeps them from being dropped twice.
        if (space(PacketNumberSpace::Handshake).keys) {
            drop_packet_space_keys(now, PacketNumberSpace::Handshake);
        }
        return {};
    }
    if (auto* datagram = std::get_if<Datagram>(&frame)) {
        auto was_empty =
            datagrams_.receive_datagram(std::move(datagram->data), transport_config_->datagram_receive_buffer_size);
        if (!was_empty) {
            return std::unexpected(std::move(was_empty.error()));
        }
        // The event marks the change from empty to filled: three datagrams arriving in an empty
        // buffer queue one event, so the application has to read until nothing is left.
        if (*was_empty) {
            queue_application_event(DatagramArrived{});
        }
        return {};
    }
    // PING needs nothing beyond making the packet ack-eliciting.
    return {};
}

std::expected<void, TransportError> QuicConnection::take_stream_frame(Stream& frame, std::uint64_t payload_length) {
    auto credit = streams_.received_stream_frame(std::move(frame), payload_length);
    if (!credit) {
        return std::unexpected(std::move(credit.error()));
    }
    auto& pending = streams_.pending();
    pending.max_data = pending.max_data || *credit;
    return {};
}

std::expected<void, TransportError> QuicConnection::take_ack_frequency(const AckFrequency& frame) {
    const std::uint64_t sequence = frame.sequence.value();
    // Frames can arrive late or repeated, so only a higher sequence counts: after 5, both 3 and 5
    // are ignored and 6 applies.
    if (last_ack_frequency_sequence_ && sequence <= *last_ack_frequency_sequence_) {
        return {};
    }
    last_ack_frequency_sequence_ = sequence;
    const std::uint64_t delay_micros = frame.request_max_ack_delay.value();
    if (delay_micros < kOwnMinAckDelay.as_micros()) {
        return std::unexpected(violation(TransportErrorCode::PROTOCOL_VIOLATION,
                                         "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
    }
    own_max_ack_delay_ = Duration::from_micros(delay_micros);
    SpaceState& data = space(PacketNumberSpace::Data);
    data.pending_acks.set_thresholds(frame.ack_eliciting_threshold.value(), frame.reordering_threshold.value());
    // An ACK already waiting gets its deadline anew from the start of its wait, not from now: a
    // wait begun at 100 ms with a new delay of 10 ms ends at 110 ms, even if this frame comes at
    // 104 ms.
    if (auto start = data.pending_acks.delay_period_start()) {
        // A deadline past the clock's range leaves the timer as it is.
        const Duration wait = delayed_ack_wait(own_max_ack_delay_, path_.rtt);
        // Subtracting from the maximum, instead of adding to the start, keeps the test itself from
        // overflowing.
        if (Duration::max() - start->since_origin() >= wait) {
            timers_.set(ConnectionTimer::MaxAckDelay, *start + wait);
        }
    }
    return {};
}

}  // namespace korvane::quic
