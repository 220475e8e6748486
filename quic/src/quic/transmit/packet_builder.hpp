// One packet being written into the outgoing buffer: from its header,
// through the frames its caller appends, to padding, encryption and header
// protection. The connection's transmit path holds one per open packet
// (connection/outgoing_packets.cpp begins and finishes it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/packet/number_space.hpp"
#include "quic/packet/packet_header.hpp"

namespace korvane::quic {

struct PacketBuilder {
    std::size_t datagram_start = 0;
    PacketNumberSpace space = PacketNumberSpace::Initial;
    HeaderEncoding header;
    std::uint64_t exact_number = 0;
    bool short_header = false;
    // The buffer length the packet reaches before its tag (padding target).
    std::size_t min_size = 0;
    // The buffer length frames may not reach.
    std::size_t max_size = 0;
    std::size_t tag_len = 0;
    bool ack_eliciting = false;

    // Pads the datagram to `datagram_size` bytes.
    void pad_to(std::size_t datagram_size) {
        const std::size_t target = datagram_start + datagram_size - tag_len;
        min_size = std::max(min_size, target);
    }
};

}  // namespace korvane::quic
