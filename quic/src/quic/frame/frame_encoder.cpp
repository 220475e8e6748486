/*
 * Appends frames to an output buffer in wire form, mirroring the decoder's field order. The free
 * functions write from loose parts such as a range set or a span, so a caller need not build a
 * record first. encode_frame takes a whole Frame and visits it with FrameWriter, which uses those
 * same functions where one exists and writes the other frames field by field. Everything is
 * appended in order, so a frame without a length has to be the last one in its packet.
 */
#include "quic/frame/frame_encoder.hpp"

#include <limits>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

void write_type(OutputBuffer& out, FrameType type) {
    encode_varint_u64(out, type.code());
}

}  // namespace

// Writes the ranges from the highest down, although the set holds them ascending and half-open.
// For [1, 3) and [5, 8) it writes largest 7, the delay, count 1, first range 2, then gap 1 and
// length 1. The delay goes out as given, so the caller must already have applied the ACK delay
// exponent.
void encode_ack_frame(OutputBuffer& out, const ArrayRangeSet& ranges, std::uint64_t delay,
                      const std::optional<EcnCounts>& ecn) {
    // An empty set has no largest packet number: back() would be undefined and size() - 1 would
    // wrap around.
    if (ranges.empty()) {
        invariant_failed("ACK frame for an empty range set");
    }
    const auto intervals = ranges.intervals();
    const Interval& highest = intervals.back();
    const std::uint64_t largest = highest.end - 1;
    write_type(out, ecn ? FrameType::ACK_ECN : FrameType::ACK);
    encode_varint_u64(out, largest);
    encode_varint_u64(out, delay);
    // Counts only the ranges after the first, so a single interval writes 0.
    encode_varint_u64(out, intervals.size() - 1);
    encode_varint_u64(out, largest - highest.start);
    // The decrement in the condition makes the first pass use the second-highest interval, and the
    // body never runs when there is just one.
    for (std::size_t i = intervals.size() - 1; i-- > 0;) {
        const Interval& r = intervals[i];
        // The gap is one less than the number of packets missing between the two ranges. Intervals
        // must therefore be at least one packet apart, as touching ones would make this wrap.
        encode_varint_u64(out, intervals[i + 1].start - r.end - 1);
        encode_varint_u64(out, r.end - 1 - r.start);
    }
    if (ecn) {
        encode_varint_u64(out, ecn->ect0);
        encode_varint_u64(out, ecn->ect1);
        encode_varint_u64(out, ecn->ce);
    }
}

// Writes only the header; the caller appends the bytes for [offset_start, offset_end). A range of
// 100 to 150 with FIN and a length gives type 0x0f, the ID, 100 and 50. Without a length the
// receiver takes the rest of the packet as stream data, so nothing may follow. The size bound is
// one type byte plus three varints of up to eight bytes.
void encode_stream_frame_header(OutputBuffer& out, StreamId id, std::uint64_t offset_start, std::uint64_t offset_end,
                                bool fin, bool write_length) {
    std::uint64_t type = FrameType::STREAM.code();
    // An offset of zero is left out entirely, since the decoder assumes zero when this bit is
    // clear.
    type |= offset_start != 0 ? 0x04 : 0;
    type |= write_length ? 0x02 : 0;
    type |= fin ? 0x01 : 0;
    // Written at its most 25 bytes into place, the buffer grown once.
    std::uint8_t header[32];
    std::uint8_t* p = header;
    p += put_varint_u64(p, type);
    p += put_varint_u64(p, id.value());
    if (offset_start != 0) {
        p += put_varint_u64(p, offset_start);
    }
    if (write_length) {
        p += put_varint_u64(p, offset_end - offset_start);
    }
    out.insert(out.end(), header, p);
}

void encode_crypto_frame(OutputBuffer& out, std::uint64_t offset, std::span<const std::uint8_t> data) {
    write_type(out, FrameType::CRYPTO);
    encode_varint_u64(out, offset);
    encode_varint_u64(out, data.size());
    write_bytes(out, data);
}

// The caller must keep retire_prior_to at or below sequence and supply a non-empty ID, because the
// decoder treats anything else as malformed. Nothing is checked here.
void encode_new_connection_id_frame(OutputBuffer& out, const NewConnectionId& frame) {
    write_type(out, FrameType::NEW_CONNECTION_ID);
    encode_varint_u64(out, frame.sequence);
    encode_varint_u64(out, frame.retire_prior_to);
    write_connection_id_with_length(out, frame.id);
    write_bytes(out, frame.reset_token.bytes);
}

void encode_datagram_frame(OutputBuffer& out, std::span<const std::uint8_t> data, bool write_length) {
    // The type with a length is one above the type without: 0x31 against 0x30.
    encode_varint_u64(out, FrameType::DATAGRAM.code() + (write_length ? 1 : 0));
    if (write_length) {
        encode_varint_u64(out, data.size());
    }
    write_bytes(out, data);
}

// Looks only at the front of the queue and always counts a length prefix. A 100-byte datagram
// needs 1 + 2 + 100 = 103 bytes, since a varint above 63 takes two.
bool datagram_frame_fits(const std::deque<SharedBytes>& queue, std::size_t space) {
    if (queue.empty()) {
        return false;
    }
    const std::size_t len = queue.front().size();
    return 1 + varint_size(len) + len <= space;
}

namespace {

struct FrameWriter {
    // Being a reference, it can be written through even though the call operators are const. The
    // buffer must outlive the visit.
    OutputBuffer& out;

    void operator()(const Padding&) const { write_type(out, FrameType::PADDING); }
    void operator()(const Ping&) const { write_type(out, FrameType::PING); }
    void operator()(const Ack& f) const {
        // Ranges are rebuilt as a set so that both ACK paths share one encoder. The inclusive high
        // end becomes exclusive by adding 1, and largest is taken from the set, not from the
        // record. An Ack with no ranges ends in the encoder's empty-set check.
        ArrayRangeSet set;
        auto it = f.iter();
        while (auto r = it.next()) {
            set.insert_range(r->low, r->high + 1);
        }
        encode_ack_frame(out, set, f.delay, f.ecn);
    }
    void operator()(const ResetStream& f) const {
        write_type(out, FrameType::RESET_STREAM);
        encode_varint_u64(out, f.id.value());
        encode_varint(out, f.error_code);
        encode_varint(out, f.final_offset);
    }
    void operator()(const StopSending& f) const {
        write_type(out, FrameType::STOP_SENDING);
        encode_varint_u64(out, f.id.value());
        encode_varint(out, f.error_code);
    }
    void operator()(const Crypto& f) const { encode_crypto_frame(out, f.offset, f.data.span()); }
    void operator()(const NewToken& f) const {
        write_type(out, FrameType::NEW_TOKEN);
        encode_varint_u64(out, f.token.size());
        write_bytes(out, f.token.span());
    }
    void operator()(const Stream& f) const {
        // Always includes the length, so any frame can follow this one, even if it was received
        // without a length.
        encode_stream_frame_header(out, f.id, f.offset, f.offset + f.data.size(), f.fin, true);
        write_bytes(out, f.data.span());
    }
    void operator()(const MaxData& f) const {
        write_type(out, FrameType::MAX_DATA);
        encode_varint(out, f.value);
    }
    void operator()(const MaxStreamData& f) const {
        write_type(out, FrameType::MAX_STREAM_DATA);
        encode_varint_u64(out, f.id.value());
        encode_varint_u64(out, f.offset);
    }
    void operator()(const MaxStreams& f) const {
        write_type(out, f.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI);
        encode_varint_u64(out, f.count);
    }
    void operator()(const DataBlocked& f) const {
        write_type(out, FrameType::DATA_BLOCKED);
        encode_varint_u64(out, f.offset);
    }
    void operator()(const StreamDataBlocked& f) const {
        write_type(out, FrameType::STREAM_DATA_BLOCKED);
        encode_varint_u64(out, f.id.value());
        encode_varint_u64(out, f.offset);
    }
    void operator()(const StreamsBlocked& f) const {
        write_type(out, f.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI);
        encode_varint_u64(out, f.limit);
    }
    void operator()(const NewConnectionId& f) const { encode_new_connection_id_frame(out, f); }
    void operator()(const RetireConnectionId& f) const {
        write_type(out, FrameType::RETIRE_CONNECTION_ID);
        encode_varint_u64(out, f.sequence);
    }
    void operator()(const PathChallenge& f) const {
        write_type(out, FrameType::PATH_CHALLENGE);
        // Fixed eight bytes, as the decoder expects; a varint could not hold a token of 2^62 or
        // more.
        write_u64(out, f.token);
    }
    void operator()(const PathResponse& f) const {
        write_type(out, FrameType::PATH_RESPONSE);
        write_u64(out, f.token);
    }
    void operator()(const Close& f) const { encode_close_frame(out, f, std::numeric_limits<std::size_t>::max()); }
    void operator()(const Datagram& f) const { encode_datagram_frame(out, f.data.span(), true); }
    void operator()(const AckFrequency& f) const {
        write_type(out, FrameType::ACK_FREQUENCY);
        encode_varint(out, f.sequence);
        encode_varint(out, f.ack_eliciting_threshold);
        encode_varint(out, f.request_max_ack_delay);
        encode_varint(out, f.reordering_threshold);
    }
    void operator()(const ImmediateAck&) const { write_type(out, FrameType::IMMEDIATE_ACK); }
    void operator()(const HandshakeDone&) const { write_type(out, FrameType::HANDSHAKE_DONE); }
};

}  // namespace

void encode_frame(OutputBuffer& out, const Frame& frame) {
    std::visit(FrameWriter{out}, frame);
}

}  // namespace korvane::quic
