#include "tcpip/ip_wire/seq_number.hpp"

#include "tcpip/invariant/invariant.hpp"

namespace korvane::tcpip::ip_wire {

SeqNumber SeqNumber::operator+(std::size_t count) const {
    if (count > kMaxStep) {
        invariant_failed("attempt to add to sequence number with unsigned overflow");
    }
    return from_u32(to_u32() + static_cast<std::uint32_t>(count));
}

SeqNumber SeqNumber::operator-(std::size_t count) const {
    if (count > kMaxStep) {
        invariant_failed("attempt to subtract to sequence number with unsigned overflow");
    }
    return from_u32(to_u32() - static_cast<std::uint32_t>(count));
}

std::size_t SeqNumber::operator-(SeqNumber earlier) const {
    const auto distance = static_cast<std::int32_t>(to_u32() - earlier.to_u32());
    if (distance < 0) {
        invariant_failed("attempt to subtract sequence numbers with underflow");
    }
    return static_cast<std::size_t>(distance);
}

}  // namespace korvane::tcpip::ip_wire
