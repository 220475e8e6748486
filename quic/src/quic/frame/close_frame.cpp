/*
 * Writes a close as a wire frame, shortening only the reason so that the fields before it stay
 * whole.
 */
#include "quic/frame/close_frame.hpp"

#include <algorithm>

#include "quic/protocol/frame_type.hpp"

namespace korvane::quic {

namespace {

// Bytes of `reason` that fit after `overhead` bytes of a `max`-byte frame.
std::size_t reason_budget(std::size_t reason_len, std::size_t max, std::size_t overhead) {
    // The length field is sized for the uncut reason, and a shorter length never needs more. For
    // 100 reason bytes, max 60 and overhead 1, fixed is 3 + 1 + 2 = 6, so 54 bytes fit.
    const std::size_t fixed = 3 + overhead + varint_size(reason_len);
    // Comparing first keeps the unsigned subtraction from wrapping.
    return max > fixed ? std::min(reason_len, max - fixed) : 0;
}

}  // namespace

void encode_close_frame(OutputBuffer& out, const Close& close, std::size_t max) {
    if (const auto* c = std::get_if<ConnectionClose>(&close)) {
        // The field is always written, with 0 for an unknown frame type.
        const std::uint64_t frame_type = c->frame_type ? c->frame_type->code() : 0;
        encode_varint_u64(out, FrameType::CONNECTION_CLOSE.code());
        encode_varint_u64(out, c->error_code.code());
        encode_varint_u64(out, frame_type);
        const std::size_t n = reason_budget(c->reason.size(), max, varint_size(frame_type));
        encode_varint_u64(out, n);
        write_bytes(out, c->reason.span().first(n));
        return;
    }
    const auto& a = std::get<ApplicationClose>(close);
    encode_varint_u64(out, FrameType::APPLICATION_CLOSE.code());
    encode_varint(out, a.error_code);
    const std::size_t n = reason_budget(a.reason.size(), max, 0);
    encode_varint_u64(out, n);
    write_bytes(out, a.reason.span().first(n));
}

}  // namespace korvane::quic
