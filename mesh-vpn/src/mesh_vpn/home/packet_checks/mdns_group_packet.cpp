/*
 * Tells whether a raw IP packet is multicast DNS sent to its group, by choosing the IPv4 or IPv6
 * check from the version nibble and reading destination, protocol and port at their offsets.
 */
#include "mesh_vpn/home/packet_checks/mdns_group_packet.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvane::mesh_vpn::home::packet_checks {

namespace {

constexpr std::uint8_t kUdp = 17;
constexpr std::array<std::uint8_t, 4> kGroupV4{224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> kGroupV6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

std::uint16_t port_at(std::span<const std::uint8_t> packet, std::size_t at) {
    return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
}

bool is_ipv4_mdns(std::span<const std::uint8_t> packet) {
    // 20 bytes of smallest header plus 8 of UDP header, so the fixed offsets below stay in range.
    if (packet.size() < 28) return false;
    if (!std::ranges::equal(packet.subspan(16, 4), kGroupV4)) return false;
    if (packet[9] != kUdp) return false;
    // The more-fragments flag and the 13-bit offset.
    if (((packet[6] & 0x3f) | packet[7]) != 0) return false;
    const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    // Options push the port back: a first byte of 0x46 gives a 24-byte header and the port at byte
    // 26, hence this second length test.
    if (header < 20 || packet.size() < header + 4) return false;
    return port_at(packet, header + 2) == kMdnsPort;
}

bool is_ipv6_mdns(std::span<const std::uint8_t> packet) {
    if (packet.size() < 48) return false;
    if (!std::ranges::equal(packet.subspan(24, 16), kGroupV6)) return false;
    return packet[6] == kUdp && port_at(packet, 42) == kMdnsPort;
}

}  // namespace

bool is_mdns_group_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return false;
    switch (packet[0] >> 4) {
        case 4: return is_ipv4_mdns(packet);
        case 6: return is_ipv6_mdns(packet);
        default: return false;
    }
}

}  // namespace korvane::mesh_vpn::home::packet_checks
