// Turns a decrypted packet payload into frames, in payload order. On the
// first malformed frame it yields one error, carrying the type of the frame
// being decoded, and then nothing: the rest of the payload is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>

#include "quic/coding/byte_cursor.hpp"
#include "quic/frame/frame.hpp"

namespace korvane::quic {

struct FrameDecodeError {
    enum class Kind : std::uint8_t { UnexpectedEnd, InvalidFrameId, Malformed };

    // The frame being decoded; the previous frame's type (or none) when the
    // type itself could not be read.
    std::optional<FrameType> frame_type;
    Kind kind = Kind::UnexpectedEnd;

    // "unexpected end", "invalid frame ID" or "malformed".
    std::string_view reason() const;

    friend bool operator==(const FrameDecodeError&, const FrameDecodeError&) = default;
};

std::ostream& operator<<(std::ostream& os, const FrameDecodeError& error);

class FrameDecoder {
public:
    explicit FrameDecoder(SharedBytes payload) : cursor_(std::move(payload)) {}

    // The next frame, an error, or none once the payload is used up (or
    // after an error).
    std::optional<std::expected<Frame, FrameDecodeError>> next();

    // The frames that fill data packets, decoded straight into their
    // records with no general `Frame` built. `peek_type` skips PADDING and
    // answers the next frame's type, or none at the end of the payload,
    // after an error, or for a type of more than one byte. `take_stream`
    // (types 0x08 to 0x0f) and `take_ack` (0x02, 0x03) decode the frame of
    // that type into `frame`; a malformed one is left unread (false) for
    // next() to report.
    std::optional<std::uint8_t> peek_type() {
        if (failed_ || !cursor_.has_remaining()) {
            return std::nullopt;
        }
        const std::uint8_t type = cursor_.bytes()[cursor_.position()];
        if (type != 0x00 && type < 0x40) {
            return type;
        }
        return peek_type_after_padding();
    }
    // Whether next() has nothing more to give.
    bool done() const { return failed_ || !cursor_.has_remaining(); }
    bool take_stream(Stream& frame);
    bool take_ack(Ack& frame);

    // A STREAM frame's fields, its bytes left where they lie in the payload:
    // [start, start + length) of `payload()`. Same rules as take_stream.
    struct StreamFields {
        std::uint64_t id = 0;
        std::uint64_t offset = 0;
        std::size_t start = 0;
        std::size_t length = 0;
        bool fin = false;
    };
    bool take_stream_fields(StreamFields& frame) {
        const std::size_t start = cursor_.position();
        const std::uint8_t type = cursor_.bytes()[start];
        cursor_.seek(start + 1);
        if (!read_stream_fields(type, frame)) {
            cursor_.seek(start);
            return false;
        }
        last_type_ = FrameType(type);
        return true;
    }
    const SharedBytes& payload() const { return cursor_.bytes(); }
    // Bytes [start, start + length) of the payload with the decoder's own
    // reference to it, for a frame that ends the payload; the decoder is
    // done after it.
    SharedBytes take_payload(std::size_t start, std::size_t length) { return cursor_.take_bytes(start, length); }

private:
    // The fields after a STREAM frame's type, the cursor moved past its
    // bytes; false when the frame runs past the payload.
    bool read_stream_fields(std::uint64_t type, StreamFields& frame) {
        const std::uint8_t* const base = cursor_.bytes().data();
        const std::uint8_t* const end = base + cursor_.bytes().size();
        const std::uint8_t* p = base + cursor_.position();
        frame.offset = 0;
        if (!ByteCursor::take_varint(p, end, frame.id) ||
            ((type & 0x04) != 0 && !ByteCursor::take_varint(p, end, frame.offset))) {
            return false;
        }
        std::size_t length = static_cast<std::size_t>(end - p);
        if ((type & 0x02) != 0) {
            std::uint64_t prefix = 0;
            if (!ByteCursor::take_varint(p, end, prefix) || prefix > static_cast<std::size_t>(end - p)) {
                return false;
            }
            length = static_cast<std::size_t>(prefix);
        }
        frame.start = static_cast<std::size_t>(p - base);
        frame.length = length;
        frame.fin = (type & 0x01) != 0;
        cursor_.seek(frame.start + length);
        return true;
    }
    std::optional<std::uint8_t> peek_type_after_padding();
    std::expected<Frame, FrameDecodeError::Kind> decode(std::uint64_t type);
    std::expected<Frame, FrameDecodeError::Kind> decode_ack(bool ecn);
    std::expected<void, FrameDecodeError::Kind> decode_ack_into(bool ecn, Ack& frame);
    std::expected<Frame, FrameDecodeError::Kind> decode_stream(std::uint64_t type);
    std::expected<void, FrameDecodeError::Kind> decode_stream_into(std::uint64_t type, Stream& frame);
    std::expected<Frame, FrameDecodeError::Kind> decode_new_connection_id();
    std::expected<Frame, FrameDecodeError::Kind> decode_close(bool application);

    ByteCursor cursor_;
    std::optional<FrameType> last_type_;
    bool failed_ = false;
};

}  // namespace korvane::quic
