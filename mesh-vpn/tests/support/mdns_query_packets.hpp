// Test helper: multicast DNS query packets as a tunnel client sends them,
// written byte by byte on the tunnel packet helpers, for the bridge's tests
// and fuzz seeds.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

#include "support/dns_messages.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::test_support {

// A UDP datagram from `source_port` to 5353 carrying `payload`.
inline PacketBytes mdns_datagram(std::uint16_t source_port, std::span<const std::uint8_t> payload) {
    PacketBytes datagram = udp_datagram(source_port, 5353, payload.size());
    std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
    return datagram;
}

inline PacketBytes mdns_query_packet_v4(std::string_view source, std::uint16_t source_port,
                                        std::span<const std::uint8_t> payload) {
    return ipv4_packet(source, "224.0.0.251", 17, mdns_datagram(source_port, payload));
}

inline PacketBytes mdns_query_packet_v6(std::string_view source, std::uint16_t source_port,
                                        std::span<const std::uint8_t> payload) {
    return ipv6_packet(source, "ff02::fb", 17, mdns_datagram(source_port, payload));
}

}  // namespace korvane::test_support
