// Packet numbers on the wire: truncation by the sender to the fewest bytes
// that let the receiver recover the full number, and expansion by the
// receiver.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/coding/byte_writer.hpp"

namespace korvane::quic {

// The packet number as sent: its low `length` (1 to 4) bytes.
struct TruncatedPacketNumber {
    std::uint32_t value = 0;
    std::uint8_t length = 1;

    friend bool operator==(const TruncatedPacketNumber&, const TruncatedPacketNumber&) = default;
};

// Shortest encoding of `full` given the largest acknowledged number of its
// space. None when more than 2^31 numbers lie between them: the sender must
// stop using the connection rather than send an ambiguous number.
std::optional<TruncatedPacketNumber> truncate_packet_number(std::uint64_t full,
                                                            std::optional<std::uint64_t> largest_acked);

// Full number closest to `expected` (largest received in the space + 1).
std::uint64_t expand_packet_number(TruncatedPacketNumber truncated, std::uint64_t expected);

void write_packet_number(OutputBuffer& out, TruncatedPacketNumber pn);

}  // namespace korvane::quic
