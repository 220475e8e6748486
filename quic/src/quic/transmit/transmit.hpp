// One batch of outgoing datagrams as the connection driver sends it: the
// bytes are in the caller's buffer, this says where they go and how they
// are cut.
#pragma once

#include <cstddef>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/protocol/ecn_codepoint.hpp"

namespace korvane::quic {

struct Transmit {
    asio::ip::udp::endpoint destination;
    std::optional<EcnCodepoint> ecn;
    std::size_t size = 0;
    // Present when the batch holds several datagrams: each but the last has
    // this size.
    std::optional<std::size_t> segment_size;
    std::optional<asio::ip::address> src_ip;
};

}  // namespace korvane::quic
