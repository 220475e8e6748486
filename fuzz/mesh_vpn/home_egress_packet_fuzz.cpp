// Any bytes as a packet a Home client's stack emits: the egress filter
// never reads a packet over 65,575 bytes, and what it lets out passed the
// tunnel packet check and is addressed to exactly one of the client's two
// tunnel addresses, of the packet's own family. The first two bytes also
// serve as an MTU. Seeds: packets to the client's addresses, to others, to
// the multicast-DNS groups and to an IPv6 address embedding the client's
// IPv4 address.
#include <span>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"
#include "support/tunnel_packets.hpp"

namespace {

using namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack;
using korvane::fuzz::require;
using korvane::tcpip::ip_wire::IpAddress;

const HomeTunnelAddresses kClient{korvane::tcpip::ip_wire::Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2),
                                  korvane::tcpip::ip_wire::Ipv4Address(10, 77, 0, 2)};

void check(std::span<const std::uint8_t> input, std::uint16_t mtu) {
    bool checked = false;
    const HomeEgressPacketCheck counting = [&](std::span<const std::uint8_t> packet, std::uint16_t limit) {
        checked = true;
        return check_home_stack_packet(packet, limit);
    };
    const bool allowed = home_egress_packet_allowed(input, mtu, kClient, counting);
    if (input.size() > kHomeEgressLongestPacket) require(!checked);
    if (!allowed) return;
    const auto parsed = check_home_stack_packet(input, mtu);
    require(parsed.has_value());
    require(parsed->destination == IpAddress(kClient.ipv4) || parsed->destination == IpAddress(kClient.ipv6));
    require(parsed->destination.is_ipv4() == ((input[0] >> 4) == 4));
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::test_support;
    const auto udp = udp_datagram(53, 40000);
    const auto mdns = udp_datagram(5353, 5353);
    return {
        ipv4_packet("192.0.2.1", "10.77.0.2", 17, udp),
        ipv4_packet("192.0.2.1", "10.77.0.3", 17, udp),
        ipv4_packet("192.0.2.1", "224.0.0.251", 17, mdns),
        ipv4_packet("192.0.2.1", "255.255.255.255", 17, udp),
        ipv6_packet("2001:db8::1", "fd77:a4c1:5e29::2", 17, udp),
        ipv6_packet("2001:db8::1", "::ffff:10.77.0.2", 17, udp),
        ipv6_packet("fe80::1", "ff02::fb", 17, mdns),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check(input, 65535);
    if (size >= 2) check(input, static_cast<std::uint16_t>((data[0] << 8) | data[1]));
    return 0;
}
