// The check the packet front end runs on every raw IP packet before it
// sorts it: enough bytes for the fixed header and for the length the header
// announces, and nothing more. Checksums and options are not looked at;
// the addresses, the next header and the payload are read in place.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace korvane::tcpip::ip_wire {

struct RawIpPacket {
    IpVersion version = IpVersion::Ipv4;
    IpAddress src_addr;
    IpAddress dst_addr;
    // The next header of the fixed header (extension headers are not
    // walked).
    IpProtocol protocol = IpProtocol::Tcp;
    // IPv4: from the header length to the total length; IPv6: the payload
    // length after the 40-byte header. Bytes beyond are not part of it.
    std::span<const std::uint8_t> payload;
    // IPv4 with more-fragments set or a fragment offset.
    bool fragment = false;
};

// Version 6: at least 40 bytes and the payload length. Version 4: at least
// 20 bytes, a header length of at least 20 that fits, a total length at
// least the header length that fits. Any other version is an error.
std::expected<RawIpPacket, Error> check_raw_ip_packet(std::span<const std::uint8_t> packet);

}  // namespace korvane::tcpip::ip_wire
