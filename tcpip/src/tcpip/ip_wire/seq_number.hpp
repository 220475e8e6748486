// The TCP sequence number (RFC 9293, section 3.4): a 32-bit value ordered
// by its wrapping distance, with arithmetic that stops the program when the
// TCP socket asks for a step of half the sequence space or more, or for the
// distance from a later number to an earlier one. The socket only does
// arithmetic on in-window values, so a peer's segment never reaches these
// assertions.
#pragma once

#include "tcpip/invariant/invariant.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>

namespace korvane::tcpip::ip_wire {

class SeqNumber {
public:
    // The largest count that may be added or subtracted (2^31 - 1).
    static constexpr std::size_t kMaxStep = 0x7fffffff;

    constexpr SeqNumber() = default;
    constexpr explicit SeqNumber(std::int32_t value) : value_(value) {}
    static constexpr SeqNumber from_u32(std::uint32_t value) { return SeqNumber(static_cast<std::int32_t>(value)); }

    constexpr std::int32_t value() const { return value_; }
    constexpr std::uint32_t to_u32() const { return static_cast<std::uint32_t>(value_); }

    // Wraps; a fatal assertion when `count` exceeds `kMaxStep`.
    SeqNumber operator+(std::size_t count) const {
        if (count > kMaxStep) [[unlikely]] {
            invariant_failed("attempt to add to sequence number with unsigned overflow");
        }
        return from_u32(to_u32() + static_cast<std::uint32_t>(count));
    }
    SeqNumber operator-(std::size_t count) const {
        if (count > kMaxStep) [[unlikely]] {
            invariant_failed("attempt to subtract to sequence number with unsigned overflow");
        }
        return from_u32(to_u32() - static_cast<std::uint32_t>(count));
    }
    SeqNumber& operator+=(std::size_t count) { return *this = *this + count; }
    SeqNumber& operator-=(std::size_t count) { return *this = *this - count; }
    // How far `earlier` lies before this number; a fatal assertion when it
    // lies after it.
    std::size_t operator-(SeqNumber earlier) const {
        const auto distance = static_cast<std::int32_t>(to_u32() - earlier.to_u32());
        if (distance < 0) [[unlikely]] {
            invariant_failed("attempt to subtract sequence numbers with underflow");
        }
        return static_cast<std::size_t>(distance);
    }

    friend constexpr bool operator==(SeqNumber, SeqNumber) = default;
    // a precedes b when the wrapping difference a - b is negative.
    friend constexpr std::strong_ordering operator<=>(SeqNumber a, SeqNumber b) {
        return static_cast<std::int32_t>(a.to_u32() - b.to_u32()) <=> 0;
    }

private:
    std::int32_t value_ = 0;
};

}  // namespace korvane::tcpip::ip_wire

// The 32-bit value as it appears on the wire.
template <>
struct fmt::formatter<korvane::tcpip::ip_wire::SeqNumber> : fmt::formatter<std::uint32_t> {
    auto format(korvane::tcpip::ip_wire::SeqNumber seq, fmt::format_context& ctx) const {
        return fmt::formatter<std::uint32_t>::format(seq.to_u32(), ctx);
    }
};
