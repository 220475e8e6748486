/*
 * Decodes a packet payload into frames by moving one cursor forward over it. The general path is
 * next(), which reads a type, records it for error reports and hands the fields to decode(); the
 * first failure sets failed_ and ends the sequence. The fast path peeks at a one-byte type and
 * then calls take_stream or take_ack, which put the cursor back on failure so that next() meets
 * the same frame again and reports it. ACK ranges are checked once here and kept encoded, and
 * AckRangeIter relies on that check when it walks them later.
 */
#include "quic/frame/frame_decoder.hpp"

namespace korvane::quic {

namespace {

using Kind = FrameDecodeError::Kind;

// Unwraps a primitive read inside a decode function, turning a short read
// into `UnexpectedEnd`.
#define KQ_READ(var, expr)                           \
    auto var##_read = (expr);                        \
    if (!var##_read) {                               \
        return std::unexpected(Kind::UnexpectedEnd); \
    }                                                \
    auto var = *var##_read  // NOLINT(bugprone-macro-parentheses): `var` is the name being declared

}  // namespace

std::string_view FrameDecodeError::reason() const {
    switch (kind) {
        case Kind::UnexpectedEnd: return "unexpected end";
        case Kind::InvalidFrameId: return "invalid frame ID";
        case Kind::Malformed: return "malformed";
    }
    // Reached only if kind holds a value outside the enumerators; it keeps the function returning
    // a valid string.
    return "malformed";
}

std::ostream& operator<<(std::ostream& os, const FrameDecodeError& error) {
    return os << error.reason();
}

// Running out of payload between frames is the normal end and gives none. Running out inside a
// frame is an error, returned once, because failed_ makes later calls give none.
std::optional<std::expected<Frame, FrameDecodeError>> FrameDecoder::next() {
    if (failed_ || !cursor_.has_remaining()) {
        return std::nullopt;
    }
    // If the type itself is cut short, last_type_ still names the frame before it, or is empty at
    // the start of the payload, and the error carries that.
    auto type = cursor_.decode_varint();
    if (!type) {
        failed_ = true;
        return std::unexpected(FrameDecodeError{last_type_, Kind::UnexpectedEnd});
    }
    // Set before the fields are decoded, so an error in them names this frame and not the previous
    // one.
    last_type_ = FrameType(type->value());
    auto frame = decode(type->value());
    if (!frame) {
        failed_ = true;
        return std::unexpected(FrameDecodeError{last_type_, frame.error()});
    }
    return std::move(*frame);
}

// Expects the cursor just past the type. The reads in each case follow the wire order, so they
// must not be rearranged. KQ_READ declares variables and may return from the function, which is
// why the cases using it have their own braces.
std::expected<Frame, Kind> FrameDecoder::decode(std::uint64_t type) {
    switch (type) {
        case 0x00: return Padding{};
        case 0x01: return Ping{};
        case 0x02:
        case 0x03: return decode_ack(type == 0x03);
        case 0x04: {
            KQ_READ(id, cursor_.decode_varint());
            KQ_READ(code, cursor_.decode_varint());
            KQ_READ(final_offset, cursor_.decode_varint());
            return ResetStream{StreamId(id.value()), code, final_offset};
        }
        case 0x05: {
            KQ_READ(id, cursor_.decode_varint());
            KQ_READ(code, cursor_.decode_varint());
            return StopSending{StreamId(id.value()), code};
        }
        case 0x06: {
            KQ_READ(offset, cursor_.decode_varint());
            KQ_READ(data, cursor_.take_length_prefixed());
            return Crypto{offset.value(), std::move(data)};
        }
        case 0x07: {
            KQ_READ(token, cursor_.take_length_prefixed());
            return NewToken{std::move(token)};
        }
        case 0x10: {
            KQ_READ(value, cursor_.decode_varint());
            return MaxData{value};
        }
        // Both frames carry a stream ID and then an offset, so they share the reads and differ
        // only in the record built.
        case 0x11:
        case 0x15: {
            KQ_READ(id, cursor_.decode_varint());
            KQ_READ(offset, cursor_.decode_varint());
            if (type == 0x11) {
                return MaxStreamData{StreamId(id.value()), offset.value()};
            }
            return StreamDataBlocked{StreamId(id.value()), offset.value()};
        }
        case 0x12:
        case 0x13: {
            KQ_READ(count, cursor_.decode_varint());
            return MaxStreams{type == 0x12 ? Dir::Bi : Dir::Uni, count.value()};
        }
        case 0x14: {
            KQ_READ(offset, cursor_.decode_varint());
            return DataBlocked{offset.value()};
        }
        case 0x16:
        case 0x17: {
            KQ_READ(limit, cursor_.decode_varint());
            return StreamsBlocked{type == 0x16 ? Dir::Bi : Dir::Uni, limit.value()};
        }
        case 0x18: return decode_new_connection_id();
        case 0x19: {
            KQ_READ(sequence, cursor_.decode_varint());
            return RetireConnectionId{sequence.value()};
        }
        // The token is a fixed eight bytes, not a varint, so all 64 bits can be used.
        case 0x1a:
        case 0x1b: {
            KQ_READ(token, cursor_.read_u64());
            if (type == 0x1a) {
                return PathChallenge{token};
            }
            return PathResponse{token};
        }
        case 0x1c:
        case 0x1d: return decode_close(type == 0x1d);
        case 0x1e: return HandshakeDone{};
        case 0x1f: return ImmediateAck{};
        // This form has no length and takes everything left, so it is always the last frame of a
        // payload. Type 0x31 carries a length and can be followed by others.
        case 0x30: return Datagram{cursor_.take_rest()};
        case 0x31: {
            KQ_READ(data, cursor_.take_length_prefixed());
            return Datagram{std::move(data)};
        }
        case 0xaf: {
            KQ_READ(sequence, cursor_.decode_varint());
            KQ_READ(threshold, cursor_.decode_varint());
            KQ_READ(max_delay, cursor_.decode_varint());
            KQ_READ(reordering, cursor_.decode_varint());
            return AckFrequency{sequence, threshold, max_delay, reordering};
        }
        default:
            // STREAM takes up eight types because the low three bits are flags: 0x04 for an
            // offset, 0x02 for a length and 0x01 for FIN. Type 0x0b, for example, has a length and
            // FIN but no offset.
            if (type >= 0x08 && type <= 0x0f) {
                return decode_stream(type);
            }
            return std::unexpected(Kind::InvalidFrameId);
    }
}

std::expected<Frame, Kind> FrameDecoder::decode_ack(bool ecn) {
    Ack frame;
    if (auto decoded = decode_ack_into(ecn, frame); !decoded) {
        return std::unexpected(decoded.error());
    }
    return frame;
}

// Writes to the frame only after every read and check has passed, so a failed call leaves the
// caller's record as it was. The result is void so that next() and take_ack can share it.
std::expected<void, Kind> FrameDecoder::decode_ack_into(bool ecn, Ack& frame) {
    KQ_READ(largest, cursor_.decode_varint());
    KQ_READ(delay, cursor_.decode_varint());
    KQ_READ(count, cursor_.decode_varint());
    const std::size_t ranges_start = cursor_.position();
    // Check every range before accepting the frame, so that walking the
    // ranges later can never go below packet number 0.
    std::uint64_t current = largest.value();
    KQ_READ(first, cursor_.decode_varint());
    // The first range runs from largest minus this value up to largest, so a greater value would
    // reach below zero. From here on, current is the low end of the range last checked.
    if (first.value() > current) {
        return std::unexpected(Kind::Malformed);
    }
    current -= first.value();
    // A huge count cannot make this loop run long: each pass consumes at least two bytes, so a
    // short payload ends it with UnexpectedEnd.
    for (std::uint64_t i = 0; i < count.value(); ++i) {
        KQ_READ(gap, cursor_.decode_varint());
        KQ_READ(length, cursor_.decode_varint());
        // The wire gap is one less than the number of missing packets, so the next high end is
        // current - gap - 2. With current 8 and gap 1 it is 5; a length of 5 then reaches packet 0
        // and is accepted, while 6 is malformed. A varint is below 2^62, so adding 2 cannot
        // overflow.
        const std::uint64_t step = gap.value() + 2;
        if (step > current || length.value() > current - step) {
            return std::unexpected(Kind::Malformed);
        }
        current -= step + length.value();
    }
    // Taken before the ECN counts are read, so the slice holds range varints only. AckRangeIter
    // reads until its bytes run out and would take the counts for more ranges.
    const std::size_t ranges_end = cursor_.position();
    std::optional<EcnCounts> counts;
    if (ecn) {
        KQ_READ(ect0, cursor_.decode_varint());
        KQ_READ(ect1, cursor_.decode_varint());
        KQ_READ(ce, cursor_.decode_varint());
        counts = EcnCounts{ect0.value(), ect1.value(), ce.value()};
    }
    frame.largest = largest.value();
    frame.delay = delay.value();
    frame.ecn = counts;
    frame.ranges = cursor_.bytes().slice(ranges_start, ranges_end - ranges_start);
    return {};
}

std::expected<Frame, Kind> FrameDecoder::decode_stream(std::uint64_t type) {
    Stream frame;
    if (auto decoded = decode_stream_into(type, frame); !decoded) {
        return std::unexpected(decoded.error());
    }
    return frame;
}

std::expected<void, Kind> FrameDecoder::decode_stream_into(std::uint64_t type, Stream& frame) {
    StreamFields fields;
    // Fails only when the frame runs past the payload, hence the single error kind.
    if (!read_stream_fields(type, fields)) {
        return std::unexpected(Kind::UnexpectedEnd);
    }
    frame.id = StreamId(fields.id);
    frame.offset = fields.offset;
    frame.fin = fields.fin;
    frame.data = cursor_.bytes().slice(fields.start, fields.length);
    return {};
}

// The slow half of peek_type, for a cursor on PADDING or on a longer type. From bytes 00 00 00 06
// it moves the cursor by three and answers 0x06. The padding stays consumed even when the answer
// is none.
std::optional<std::uint8_t> FrameDecoder::peek_type_after_padding() {
    if (failed_) {
        return std::nullopt;
    }
    const std::uint8_t* bytes = cursor_.bytes().data();
    const std::size_t size = cursor_.bytes().size();
    std::size_t at = cursor_.position();
    if (at < size && bytes[at] == 0x00) {
        while (at < size && bytes[at] == 0x00) {
            ++at;
        }
        cursor_.seek(at);
        // Keeps the error report the same as if next() had returned the padding frame by frame.
        last_type_ = FrameType::PADDING;
    }
    // A first byte of 0x40 or more begins a varint of at least two bytes, which next() has to
    // decode.
    if (at == size || bytes[at] >= 0x40) {
        return std::nullopt;
    }
    return bytes[at];
}

bool FrameDecoder::take_stream(Stream& frame) {
    StreamFields fields;
    if (!take_stream_fields(fields)) {
        return false;
    }
    frame.id = StreamId(fields.id);
    frame.offset = fields.offset;
    frame.fin = fields.fin;
    frame.data = cursor_.bytes().slice(fields.start, fields.length);
    return true;
}

// Call only after peek_type answered 0x02 or 0x03: the type byte is read with no check for the end
// of the payload, and any type but 0x03 is decoded as an ACK without ECN counts.
bool FrameDecoder::take_ack(Ack& frame) {
    const std::size_t start = cursor_.position();
    const std::uint8_t type = cursor_.bytes()[start];
    cursor_.seek(start + 1);
    if (!decode_ack_into(type == 0x03, frame)) {
        // Neither failed_ nor last_type_ has changed, so next() starts again at the type byte and
        // produces the error.
        cursor_.seek(start);
        return false;
    }
    last_type_ = FrameType(type);
    return true;
}

std::expected<Frame, Kind> FrameDecoder::decode_new_connection_id() {
    KQ_READ(sequence, cursor_.decode_varint());
    KQ_READ(retire_prior_to, cursor_.decode_varint());
    // A frame may not ask to retire IDs issued after the one it carries; equal values are allowed
    // and retire all earlier ones.
    if (retire_prior_to > sequence) {
        return std::unexpected(Kind::Malformed);
    }
    KQ_READ(length, cursor_.read_u8());
    if (length == 0 || length > ConnectionId::kMaxLength) {
        return std::unexpected(Kind::Malformed);
    }
    KQ_READ(id, read_connection_id(cursor_, length));
    KQ_READ(token, cursor_.read_16_bytes());
    return NewConnectionId{sequence.value(), retire_prior_to.value(), id, ResetToken{token}};
}

std::expected<Frame, Kind> FrameDecoder::decode_close(bool application) {
    KQ_READ(code, cursor_.decode_varint());
    if (application) {
        KQ_READ(reason, cursor_.take_length_prefixed());
        return Close{ApplicationClose{code, std::move(reason)}};
    }
    KQ_READ(frame_type, cursor_.decode_varint());
    KQ_READ(reason, cursor_.take_length_prefixed());
    std::optional<FrameType> ty;
    // Zero on the wire means that no particular frame caused the close, so it becomes an empty
    // optional and not PADDING.
    if (frame_type.value() != 0) {
        ty = FrameType(frame_type.value());
    }
    return Close{ConnectionClose{TransportErrorCode(code.value()), ty, std::move(reason)}};
}

#undef KQ_READ

AckRangeIter::AckRangeIter(std::uint64_t largest, SharedBytes ranges) : cursor_(std::move(ranges)), largest_(largest) {}

// Reads the varints without testing them, which holds only for ranges that decode_ack_into
// accepted. An empty low_ marks the first call, where a single length is stored; later ranges are
// a gap and a length. With largest 10 and values 2, 1, 5 it yields 8 to 10, then 0 to 5.
std::optional<AckRange> AckRangeIter::next() {
    if (!cursor_.has_remaining()) {
        return std::nullopt;
    }
    if (!low_) {
        const std::uint64_t first = cursor_.decode_varint()->value();
        low_ = largest_ - first;
        return AckRange{*low_, largest_};
    }
    const std::uint64_t gap = cursor_.decode_varint()->value();
    const std::uint64_t length = cursor_.decode_varint()->value();
    const std::uint64_t high = *low_ - gap - 2;
    low_ = high - length;
    return AckRange{*low_, high};
}

}  // namespace korvane::quic
