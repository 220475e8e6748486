// Fills one begun packet with what is pending in its space, in a fixed order
// and each kind only while it fits: small control and path frames first,
// then handshake data, stream control frames, connection ids, tokens and
// finally stream data.
#include <algorithm>
#include <string>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/protocol/frame_type.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// One type byte plus the eight-byte token of a path frame.
constexpr std::size_t kPathFrameBound = 9;
// Worst-case CRYPTO header: one type byte and two eight-byte varints, for offset and length. It
// asks for more than the header usually takes, so a few data bytes are sure to fit as well.
constexpr std::size_t kCryptoBound = 17;
constexpr std::size_t kNewConnectionIdBound = 54;
constexpr std::size_t kRetireConnectionIdBound = 9;
constexpr std::size_t kDatagramBound = 9;
constexpr std::uint64_t kLazyAckThreshold = 11;
// 16383, the largest value a two-byte varint can hold. The CRYPTO loop reserves exactly two bytes
// for the length field, so a longer frame would break its size sum.
constexpr std::uint64_t kMaxCryptoFrameData = (1u << 14) - 1;

void trace(std::string_view message, std::initializer_list<TraceField> fields = {}) {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, message, fields);
    }
}

// The comparison is strict, so at least one byte stays free beyond the bound. With max_size 1200
// and bound 9, a buffer of 1190 bytes passes (1199 < 1200) and one of 1191 does not.
bool fits(const OutputBuffer& buf, std::size_t bound, std::size_t max_size) {
    return buf.size() + bound < max_size;
}

}  // namespace

// Needs transport_config_->ack_frequency to be set, since it is dereferenced unchecked. The
// configured delay, or else the peer's own parameter, is capped and then raised to the peer's
// minimum. With 100 ms configured, an RTT of 60 ms and a default below that, the cap gives 60 ms;
// a peer minimum of 80 ms then lifts it to 80 ms.
Duration QuicConnection::desired_max_ack_delay() const {
    const AckFrequencyConfig& config = *transport_config_->ack_frequency;
    Duration desired = config.max_ack_delay.value_or(peer_max_ack_delay_param_);
    desired = std::min(desired, std::max(path_.rtt.estimate(), kDefaultMaxAckDelay));
    // The peer refuses a request below its own minimum.
    return std::max(desired, peer_min_ack_delay_.value_or(Duration::zero()));
}

// Frames leave the pending state as they are written and are recorded in the returned contents,
// which is what loss handling later merges back into pending. The frames up to ACK_FREQUENCY are
// written without a size check here, so the caller must begin with room for them; the later ones
// test the remaining space first.
PacketContents QuicConnection::write_packet_frames(Instant now, PacketNumberSpace s, OutputBuffer& buf,
                                                   std::size_t max_size, std::uint64_t number) {
    SpaceState& sp = space(s);
    PacketContents contents;
    // A Data packet built before the 1-RTT keys exist goes out as 0-RTT. QUIC forbids
    // HANDSHAKE_DONE and CRYPTO there, so both stay pending until a later packet.
    const bool zero_rtt = s == PacketNumberSpace::Data && !space(PacketNumberSpace::Data).keys;

    // A peer sending only packets that do not ask for an ACK would otherwise hear nothing back.
    // This runs before the can_send() test below, so the request can take effect in this same
    // packet.
    if (sp.pending_acks.non_ack_eliciting_since_last_ack() >= kLazyAckThreshold) {
        sp.pending_acks.set_immediate_ack_required();
    }
    if (!zero_rtt && sp.pending.handshake_done) {
        sp.pending.handshake_done = false;
        encode_frame(buf, HandshakeDone{});
        contents.resend().handshake_done = true;
        saturating_add(counters_.frame_tx.handshake_done, 1);
    }
    // Nothing goes into resend() for a PING, so losing this packet does not bring the PING back.
    if (sp.ping_pending) {
        sp.ping_pending = false;
        trace("PING");
        encode_frame(buf, Ping{});
        contents.non_retransmittable = true;
        saturating_add(counters_.frame_tx.ping, 1);
    }
    if (sp.immediate_ack_pending) {
        sp.immediate_ack_pending = false;
        trace("IMMEDIATE_ACK");
        encode_frame(buf, ImmediateAck{});
        contents.non_retransmittable = true;
        saturating_add(counters_.frame_tx.immediate_ack, 1);
    }
    if (sp.pending_acks.can_send()) {
        contents.largest_acknowledged = populate_ack_frame(now, receiving_ecn_, buf, s);
    }
    // Only a flag is kept for resending. A repeat after loss therefore takes a new sequence number
    // and works out the delay afresh instead of copying this frame.
    if (sp.pending.ack_frequency) {
        sp.pending.ack_frequency = false;
        // The sequence has to fit a varint, because the conversion below does not check it. The
        // delay is clamped to the same limit for the same reason.
        if (next_ack_frequency_sequence_ > VarInt::kMaxValue) {
            invariant_failed("assertion failed: self.next_outgoing_sequence_number <= VarInt::MAX");
        }
        const std::uint64_t sequence = next_ack_frequency_sequence_++;
        const AckFrequencyConfig& config = *transport_config_->ack_frequency;
        const Duration delay = desired_max_ack_delay();
        trace("ACK_FREQUENCY", {{"max_ack_delay", std::to_string(delay.as_micros()) + "us"}});
        encode_frame(buf, AckFrequency{VarInt::from_u64_unchecked(sequence), config.ack_eliciting_threshold,
                                       VarInt::from_u64_unchecked(std::min(delay.as_micros(), VarInt::kMaxValue)),
                                       config.reordering_threshold});
        contents.resend().ack_frequency = true;
        path_.controller->on_ack_frequency(config.ack_eliciting_threshold.value(), delay);
        // Ties the requested delay to this packet's number; this is the one use of the number
        // parameter here.
        set_ack_frequency_in_flight(number, delay);
        ack_frequency_sent_ = true;
        saturating_add(counters_.frame_tx.ack_frequency, 1);
    }
    if (s == PacketNumberSpace::Data) {
        // Only the pending flag is cleared. The token itself stays set, so each later Data packet
        // with room repeats the challenge for as long as it remains.
        if (path_.challenge && fits(buf, kPathFrameBound, max_size)) {
            path_.challenge_pending = false;
            contents.non_retransmittable = true;
            contents.requires_padding = true;
            trace("PATH_CHALLENGE " + hex_token(*path_.challenge));
            encode_frame(buf, PathChallenge{*path_.challenge});
            saturating_add(counters_.frame_tx.path_challenge, 1);
        }
        // Room is tested before the response is taken from the queue; the other way round, a
        // response taken for a full packet would be lost.
        if (fits(buf, kPathFrameBound, max_size)) {
            if (auto response = path_responses_.take_for(path_.remote)) {
                contents.non_retransmittable = true;
                contents.requires_padding = true;
                trace("PATH_RESPONSE " + hex_token(response->token));
                encode_frame(buf, PathResponse{response->token});
                saturating_add(counters_.frame_tx.path_response, 1);
            }
        }
    }
    // Sends queued handshake data in order, splitting a chunk that is too long. With max_size
    // 1200, 100 bytes used and offset 0, room is 1200 - 100 - 1 - 1 - 2 = 1096, so a 3000-byte
    // chunk sends 1096 bytes and leaves 1904 at offset 1096.
    while (!zero_rtt && !sp.pending.crypto.empty() && fits(buf, kCryptoBound, max_size)) {
        CryptoChunk chunk = std::move(sp.pending.crypto.front());
        sp.pending.crypto.erase(sp.pending.crypto.begin());
        // Cannot wrap below zero: the bound leaves at least 18 bytes, and type, offset and length
        // take at most 1 + 8 + 2 = 11.
        const std::size_t room = max_size - buf.size() - 1 - varint_size(chunk.offset) - 2;
        const std::size_t length = std::min<std::size_t>({chunk.data.size(), kMaxCryptoFrameData, room});
        trace("CRYPTO: off " + std::to_string(chunk.offset) + " len " + std::to_string(length));
        const SharedBytes part = chunk.data.slice(0, length);
        encode_crypto_frame(buf, chunk.offset, part.span());
        saturating_add(counters_.frame_tx.crypto, 1);
        contents.resend().crypto.push_back(CryptoChunk{chunk.offset, part});
        // The rest goes back to the front, so it is sent ahead of the chunks queued behind it.
        if (length < chunk.data.size()) {
            sp.pending.crypto.insert(sp.pending.crypto.begin(),
                                     CryptoChunk{chunk.offset + length, chunk.data.slice_from(length)});
        }
    }
    // Stream control frames returned by loss handling wait in the space. They are moved into the
    // streams' own pending set, and the source is emptied so they are not merged twice.
    if (s == PacketNumberSpace::Data && !sp.pending.stream.empty()) {
        streams_.pending().merge(sp.pending.stream);
        sp.pending.stream = streams::PendingStreamFrames{};
    }
    if (s == PacketNumberSpace::Data && !streams_.pending().empty()) {
        streams::StreamFrameCounts counts;
        streams::PendingStreamFrames sent;
        streams_.write_stream_control_frames(buf, max_size, sent, counts);
        if (!sent.empty()) {
            contents.resend().stream.merge(sent);
        }
        saturating_add(counters_.frame_tx.reset_stream, counts.reset_stream);
        saturating_add(counters_.frame_tx.stop_sending, counts.stop_sending);
        saturating_add(counters_.frame_tx.max_data, counts.max_data);
        saturating_add(counters_.frame_tx.max_stream_data, counts.max_stream_data);
        saturating_add(counters_.frame_tx.max_streams_bidi, counts.max_streams_bidi);
        saturating_add(counters_.frame_tx.max_streams_uni, counts.max_streams_uni);
    }
    // Ids are taken from the back, so the last one queued goes out first. retire_prior_to is read
    // at writing time, so a resent id carries the current value.
    while (!sp.pending.new_cids.empty() && fits(buf, kNewConnectionIdBound, max_size)) {
        const IssuedId issued = sp.pending.new_cids.back();
        sp.pending.new_cids.pop_back();
        trace("NEW_CONNECTION_ID", {{"sequence", std::to_string(issued.sequence)}, {"id", issued.id.to_string()}});
        encode_new_connection_id_frame(
            buf, NewConnectionId{issued.sequence, local_ids_.retire_prior_to(), issued.id, issued.reset_token});
        contents.resend().new_cids.push_back(issued);
        saturating_add(counters_.frame_tx.new_connection_id, 1);
    }
    while (!sp.pending.retire_cids.empty() && fits(buf, kRetireConnectionIdBound, max_size)) {
        const std::uint64_t sequence = sp.pending.retire_cids.back();
        sp.pending.retire_cids.pop_back();
        trace("RETIRE_CONNECTION_ID", {{"sequence", std::to_string(sequence)}});
        encode_frame(buf, RetireConnectionId{sequence});
        contents.resend().retire_cids.push_back(sequence);
        saturating_add(counters_.frame_tx.retire_connection_id, 1);
    }
    if (s == PacketNumberSpace::Data) {
        bool wrote_datagram = false;
        while (fits(buf, kDatagramBound, max_size) && datagrams_.write_next_datagram(buf, max_size)) {
            wrote_datagram = true;
            contents.non_retransmittable = true;
            saturating_add(counters_.frame_tx.datagram, 1);
        }
        // The flag is cleared before the event is queued, so the application gets one notice per
        // blocked spell however many datagrams were written.
        if (wrote_datagram && datagrams_.send_blocked()) {
            datagrams_.set_send_blocked(false);
            queue_application_event(DatagramSpaceFreed{});
        }
    }
    // In QUIC only a server issues tokens, so one queued on a client means its own state is
    // broken.
    if (!sp.pending.new_tokens.empty() && side() == Side::Client) {
        invariant_failed("NEW_TOKEN frames should not be enqueued by clients");
    }
    // Stream data comes last and takes what space the other frames have left. The scratch list is
    // a member reused between packets, so it must be cleared first or old frames would be recorded
    // again.
    if (s == PacketNumberSpace::Data) {
        stream_frames_scratch_.clear();
        streams_.write_stream_frames(buf, max_size, transport_config_->send_fairness, stream_frames_scratch_);
        saturating_add(counters_.frame_tx.stream, stream_frames_scratch_.size());
        for (const auto& frame : stream_frames_scratch_) {
            contents.stream_frames.push_back(frame);
        }
    }
    // Leaves the optional set only when there is something to send again, which is what loss
    // handling tests before merging.
    if (contents.retransmits && contents.retransmits->empty()) {
        contents.retransmits.reset();
    }
    return contents;
}

}  // namespace korvane::quic
