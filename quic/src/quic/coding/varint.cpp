/*
 * Gives printable forms of codec errors and varints, and sizes a raw integer after checking its
 * range.
 */
#include "quic/coding/varint.hpp"

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

std::string_view debug_name(CodingError error) {
    switch (error) {
        case CodingError::UnexpectedEnd: return "UnexpectedEnd";
        case CodingError::VarIntBoundsExceeded: return "VarIntBoundsExceeded";
    }
    return "UnexpectedEnd";
}

std::ostream& operator<<(std::ostream& os, CodingError error) {
    return os << debug_name(error);
}

std::ostream& operator<<(std::ostream& os, VarInt v) {
    return os << v.value();
}

std::size_t varint_size(std::uint64_t v) {
    // from_u64_unchecked takes any value, so the range is checked here. Within it, 63 takes 1 byte
    // and 64 takes 2.
    if (v > VarInt::kMaxValue) {
        invariant_failed("internal error: entered unreachable code: malformed VarInt");
    }
    return varint_size(VarInt::from_u64_unchecked(v));
}

}  // namespace korvane::quic
