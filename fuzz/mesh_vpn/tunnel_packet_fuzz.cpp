// Any bytes as a tunnel packet, from the local device and from a remote
// peer: every input ends in a checked packet or an IP-packet rejection, and
// what passes is marked and keyed without reading past it. A packet a peer
// may send, the local device may send too, with the same result, and
// nothing a peer sends names this host's loopback. The first two bytes also
// serve as an MTU, so the length check meets every length. Seeds: the
// packet shapes of the tunnel tests (UDP, TCP, options, fragments, the
// multicast-DNS exception, an IPv6 extension header).
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "support/tunnel_packets.hpp"

namespace {

using namespace korvane::mesh_vpn::service::packets;
using korvane::fuzz::require;
using korvane::mesh_vpn::errors::ServiceError;

std::string rejection(const std::expected<ParsedTunnelPacket, ServiceError>& parsed) {
    const auto* packet = std::get_if<ServiceError::Packet>(&parsed.error().kind);
    require(packet != nullptr && !packet->text.empty());
    return packet->text;
}

bool is_loopback(const IpAddress& address) {
    const auto bytes = address.bytes();
    if (address.is_ipv4()) return bytes[0] == 127;
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) return bytes[12] == 127 || (bytes[12] | bytes[13] | bytes[14] | bytes[15]) == 0;
    return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

void check_passed(const ParsedTunnelPacket& packet, std::span<const std::uint8_t> input, std::uint16_t mtu) {
    require(packet.bytes.data() == input.data() && packet.length() == input.size() && input.size() <= mtu);
    const bool v4 = (input[0] >> 4) == 4;
    require(packet.source.is_ipv4() == v4 && packet.destination.is_ipv4() == v4);
    const auto source = input.subspan(v4 ? 12 : 8, v4 ? 4 : 16);
    const auto destination = input.subspan(v4 ? 16 : 24, v4 ? 4 : 16);
    require(std::ranges::equal(packet.source.bytes(), source));
    require(std::ranges::equal(packet.destination.bytes(), destination));
    const bool dns = is_dns_packet(packet);
    const FlowKey key = packet_flow_key(packet);
    require(key.source == packet.source && key.destination == packet.destination);
    if (key.ports) require(key.protocol == 6 || key.protocol == 17);
    if (dns) require(key.protocol == 17);
    require(flow_key_bytes(key) == flow_key_bytes(packet_flow_key(packet)));
}

void check(std::span<const std::uint8_t> input, std::uint16_t mtu) {
    const auto local = parse_tunnel_packet(input, mtu, PacketOrigin::LocalDevice);
    const auto remote = parse_tunnel_packet(input, mtu, PacketOrigin::RemotePeer);
    if (!local) {
        // A peer's packet meets the same checks and one more.
        (void)rejection(local);
        require(!remote);
        (void)rejection(remote);
        return;
    }
    check_passed(*local, input, mtu);
    if (!remote) {
        // Only the loopback rule is the peer's own.
        require(is_loopback(local->source) || is_loopback(local->destination));
        (void)rejection(remote);
        return;
    }
    check_passed(*remote, input, mtu);
    require(!is_loopback(remote->source) && !is_loopback(remote->destination));
    require(remote->source == local->source && remote->destination == local->destination);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::test_support;
    const auto udp = udp_datagram(40000, 53);
    const auto mdns = udp_datagram(5353, 5353);
    const auto tcp = tcp_segment(40000, 443, 8, 16);
    return {
        ipv4_packet("10.77.0.2", "10.77.0.1", 17, udp),
        ipv4_packet("10.77.0.2", "192.0.2.10", 6, tcp),
        ipv4_packet("10.77.0.2", "127.0.0.1", 17, udp, {6, 0}),
        ipv4_packet("10.77.0.2", "224.0.0.251", 17, mdns),
        ipv4_packet("10.77.0.2", "10.77.0.9", 17, udp, {5, 0x2000}),
        ipv4_packet("10.77.0.2", "10.77.0.9", 1, PacketBytes{8, 0, 0xf7, 0xfe, 0, 1, 0, 0}),
        ipv6_packet("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::1", 17, udp),
        ipv6_packet("fd77:a4c1:5e29::2", "2001:db8::5", 6, tcp),
        ipv6_packet("fd77:a4c1:5e29::2", "ff02::fb", 17, mdns),
        ipv6_packet("fd77:a4c1:5e29::2", "::ffff:127.0.0.1", 17, udp),
        ipv6_packet("fd77:a4c1:5e29::2", "ff02::fb", 0, behind_hop_by_hop(17, mdns)),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check(input, 65535);
    if (size >= 2) check(input, static_cast<std::uint16_t>((data[0] << 8) | data[1]));
    return 0;
}
