// The echo request and echo reply bodies that ICMPv4 (RFC 792) and ICMPv6
// (RFC 4443, section 4) share: identifier, sequence number and data.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::tcpip::ip_wire {

struct IcmpEchoRequest {
    std::uint16_t ident = 0;
    std::uint16_t seq_no = 0;
    std::span<const std::uint8_t> data;
};

struct IcmpEchoReply {
    std::uint16_t ident = 0;
    std::uint16_t seq_no = 0;
    std::span<const std::uint8_t> data;
};

}  // namespace korvane::tcpip::ip_wire
