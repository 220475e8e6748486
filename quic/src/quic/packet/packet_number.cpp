/*
 * Shortens 64-bit packet numbers to one to four bytes for sending, restores the full number on
 * receipt, and writes the short form most significant byte first. The byte count chosen by
 * truncation travels with the value, because expansion derives its window from it.
 */
#include "quic/packet/packet_number.hpp"

namespace korvane::quic {

std::optional<TruncatedPacketNumber> truncate_packet_number(std::uint64_t full,
                                                            std::optional<std::uint64_t> largest_acked) {
    const std::uint64_t base = largest_acked.value_or(0);
    const std::uint64_t distance = full > base ? full - base : 0;
    if (distance >= (std::uint64_t{1} << 31)) {
        return std::nullopt;
    }
    // A distance of 127 gives 254 and one byte, 128 gives 256 and two. The check above keeps the
    // range below 2^32, so four bytes suffice.
    const std::uint64_t range = 2 * distance;
    const std::uint8_t length = range < (1u << 8) ? 1 : range < (1u << 16) ? 2 : range < (1u << 24) ? 3 : 4;
    const std::uint64_t mask = length == 4 ? 0xffff'ffff : (std::uint64_t{1} << (8 * length)) - 1;
    return TruncatedPacketNumber{static_cast<std::uint32_t>(full & mask), length};
}

std::uint64_t expand_packet_number(TruncatedPacketNumber truncated, std::uint64_t expected) {
    const std::uint64_t window = std::uint64_t{1} << (8 * truncated.length);
    const std::uint64_t half = window / 2;
    const std::uint64_t candidate = (expected & ~(window - 1)) | truncated.value;
    // Testing expected >= half first keeps the subtraction from wrapping.
    if (expected >= half && candidate <= expected - half) {
        return candidate + window;
    }
    // With expected 260 and the one-byte value 250, candidate is 506, above 260 + 128, so the
    // result is 250.
    if (candidate > window && candidate > expected + half) {
        return candidate - window;
    }
    return candidate;
}

void write_packet_number(OutputBuffer& out, TruncatedPacketNumber pn) {
    for (std::size_t i = pn.length; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(pn.value >> (8 * i)));
    }
}

}  // namespace korvane::quic
