// What crosses the UDP socket layer: a transmit handed to the kernel (one
// datagram, or several of one size back to back for segmentation offload)
// and the description of one received message. Shared by the socket layer
// and the runtime's socket object the connection and endpoint drivers use.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quic/protocol/ecn_codepoint.hpp"

namespace korvane::quic::udp {

struct UdpTransmit {
    asio::ip::udp::endpoint destination;
    std::optional<EcnCodepoint> ecn;
    std::span<const std::uint8_t> contents;
    // When smaller than the contents: consecutive datagrams of this size,
    // the last possibly shorter.
    std::optional<std::size_t> segment_size;
    // The local address to send from.
    std::optional<asio::ip::address> src_ip;

    // Whether the contents leave as several datagrams.
    bool segmented() const { return segment_size && *segment_size < contents.size(); }
};

// One received message. With receive coalescing a message holds several
// datagrams of `stride` bytes (the last possibly shorter); otherwise
// `stride` equals `len`.
struct ReceiveMeta {
    asio::ip::udp::endpoint source;
    std::size_t len = 0;
    std::size_t stride = 0;
    std::optional<EcnCodepoint> ecn;
    // The address the datagrams were sent to.
    std::optional<asio::ip::address> dst_ip;
};

// The two low bits of the IP header's traffic-class byte (RFC 3168).
std::optional<EcnCodepoint> ecn_from_tos(std::uint8_t tos);
std::uint8_t tos_from_ecn(EcnCodepoint ecn);

// A socket address in its usual text form: "192.0.2.1:443", "[2001:db8::1]:443",
// with "%<scope id>" after an IPv6 address that has a scope.
std::string socket_address_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace korvane::quic::udp
