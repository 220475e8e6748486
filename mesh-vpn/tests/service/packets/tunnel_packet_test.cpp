// The tunnel packet checks: the parse's order and texts on packets written
// byte by byte, the DNS mark and the flow key, the validated Home packet
// checks, and packets the kernel itself sends into a TUN device.
#include "mesh_vpn/service/packets/tunnel_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_vpn/service/packets/validated_home_packet.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::packets {
namespace {

using test_support::behind_hop_by_hop;
using test_support::ipv4_packet;
using test_support::ipv6_packet;
using test_support::PacketBytes;
using test_support::tcp_segment;
using test_support::udp_datagram;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint16_t kMtu = 1500;

constexpr auto kDevice = PacketOrigin::LocalDevice;
constexpr auto kPeer = PacketOrigin::RemotePeer;

std::string error_text(const errors::ServiceError& error) {
    if (const auto* packet = std::get_if<errors::ServiceError::Packet>(&error.kind)) return packet->text;
    return "not a packet error: " + errors::to_string(error);
}

PacketBytes udp4(std::string_view source, std::string_view destination, std::uint16_t port = 9000,
                 std::size_t data_bytes = 4) {
    return ipv4_packet(source, destination, kUdp, udp_datagram(40000, port, data_bytes));
}

PacketBytes udp6(std::string_view source, std::string_view destination, std::uint16_t port = 9000) {
    return ipv6_packet(source, destination, kUdp, udp_datagram(40000, port));
}

PacketBytes with_byte(PacketBytes packet, std::size_t at, std::uint8_t value, bool reseal = true) {
    packet[at] = value;
    if (reseal && (packet[0] >> 4) == 4) test_support::seal_ipv4_checksum(packet);
    return packet;
}

struct ParseRow {
    std::string name;
    PacketBytes packet;
    PacketOrigin origin = kDevice;
    // Empty when the packet passes.
    std::string error;
};

std::vector<ParseRow> parse_rows() {
    const auto mdns4 = udp4("10.77.0.2", "224.0.0.251", 5353);
    const auto mdns6 = udp6("fd77:a4c1:5e29::2", "ff02::fb", 5353);
    PacketBytes ihl15 = udp4("10.77.0.2", "10.77.0.9");
    ihl15[0] = 0x4f;
    auto nineteen = udp4("10.77.0.2", "10.77.0.9");
    nineteen.resize(19);
    auto short_total = udp4("10.77.0.2", "10.77.0.9");
    test_support::put_u16(short_total, 2, static_cast<std::uint16_t>(short_total.size() - 1));
    test_support::seal_ipv4_checksum(short_total);
    auto payload_off = udp6("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9");
    test_support::put_u16(payload_off, 4, 13);
    auto thirty_nine = udp6("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9");
    thirty_nine.resize(39);
    auto loopback_bad_sum = udp4("127.0.0.1", "10.77.0.9");
    loopback_bad_sum[10] ^= 0x01;

    return {
        {"exactly_the_mtu", udp4("10.77.0.2", "10.77.0.9", 9000, kMtu - 28), kDevice, ""},
        {"one_over_the_mtu", udp4("10.77.0.2", "10.77.0.9", 9000, kMtu - 27), kDevice, "length 1501 exceeds MTU 1500"},
        {"length_before_version", PacketBytes(1600, 0), kDevice, "length 1600 exceeds MTU 1500"},
        {"empty", {}, kDevice, "unknown IP version"},
        {"version_5", with_byte(udp4("10.77.0.2", "10.77.0.9"), 0, 0x55), kDevice, "unknown IP version"},
        {"version_0", PacketBytes(40, 0), kDevice, "unknown IP version"},
        {"ipv4_19_bytes", nineteen, kDevice, "IPv4 packet is shorter than its header"},
        {"ihl_4", with_byte(udp4("10.77.0.2", "10.77.0.9"), 0, 0x44), kDevice, "invalid IPv4 header length"},
        {"ihl_15_longer_than_packet", ihl15, kDevice, "invalid IPv4 header length"},
        {"ihl_6_with_options", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000), {6, 0}), kDevice,
         ""},
        {"total_length_short", short_total, kDevice, "declared IPv4 length does not match packet length"},
        {"checksum_checked_before_addresses", loopback_bad_sum, kDevice, "invalid IPv4 header checksum"},
        {"source_broadcast", udp4("255.255.255.255", "10.77.0.9"), kDevice, "invalid source address 255.255.255.255"},
        {"source_multicast", udp4("239.1.2.3", "10.77.0.9"), kDevice, "invalid source address 239.1.2.3"},
        {"source_unspecified", udp4("0.0.0.0", "10.77.0.9"), kDevice, "invalid source address 0.0.0.0"},
        {"source_loopback", udp4("127.0.0.1", "10.77.0.9"), kDevice, "invalid source address 127.0.0.1"},
        {"source_loopback_other", udp4("127.8.9.10", "10.77.0.9"), kPeer, "invalid source address 127.8.9.10"},
        {"destination_loopback_from_device", udp4("10.77.0.2", "127.0.0.1"), kDevice, ""},
        {"destination_loopback_from_peer", udp4("10.77.0.2", "127.0.0.1"), kPeer,
         "invalid destination address 127.0.0.1"},
        {"destination_loopback_net_from_peer", udp4("10.77.0.2", "127.255.0.1"), kPeer,
         "invalid destination address 127.255.0.1"},
        {"destination_broadcast", udp4("10.77.0.2", "255.255.255.255"), kDevice,
         "invalid destination address 255.255.255.255"},
        {"destination_unspecified", udp4("10.77.0.2", "0.0.0.0"), kDevice, "invalid destination address 0.0.0.0"},
        {"mdns_v4", mdns4, kDevice, ""},
        {"mdns_v4_from_peer", mdns4, kPeer, ""},
        {"mdns_v4_port_5354", udp4("10.77.0.2", "224.0.0.251", 5354), kDevice,
         "invalid destination address 224.0.0.251"},
        {"mdns_v4_other_group", udp4("10.77.0.2", "224.0.0.252", 5353), kDevice,
         "invalid destination address 224.0.0.252"},
        {"mdns_v4_tcp", ipv4_packet("10.77.0.2", "224.0.0.251", kTcp, tcp_segment(40000, 5353)), kDevice,
         "invalid destination address 224.0.0.251"},
        {"mdns_v4_more_fragments",
         ipv4_packet("10.77.0.2", "224.0.0.251", kUdp, udp_datagram(40000, 5353), {5, 0x2000}), kDevice,
         "invalid destination address 224.0.0.251"},
        {"mdns_v4_behind_options", ipv4_packet("10.77.0.2", "224.0.0.251", kUdp, udp_datagram(40000, 5353), {7, 0}),
         kDevice, ""},
        {"ipv6_39_bytes", thirty_nine, kDevice, "IPv6 packet is shorter than its header"},
        {"ipv6_payload_length_off", payload_off, kDevice, "declared IPv6 length does not match packet length"},
        {"ipv6_source_unspecified", udp6("::", "fd77:a4c1:5e29::9"), kDevice, "invalid source address ::"},
        {"ipv6_source_loopback", udp6("::1", "fd77:a4c1:5e29::9"), kDevice, "invalid source address ::1"},
        {"ipv6_source_two", udp6("::2", "fd77:a4c1:5e29::9"), kDevice, ""},
        {"ipv6_source_multicast", udp6("ff02::1", "fd77:a4c1:5e29::9"), kDevice, "invalid source address ff02::1"},
        {"ipv6_destination_multicast", udp6("fd77:a4c1:5e29::2", "ff02::1"), kDevice,
         "invalid destination address ff02::1"},
        {"ipv6_destination_unspecified", udp6("fd77:a4c1:5e29::2", "::"), kDevice, "invalid destination address ::"},
        {"ipv6_destination_loopback_from_device", udp6("fd77:a4c1:5e29::2", "::1"), kDevice, ""},
        {"ipv6_destination_loopback_from_peer", udp6("fd77:a4c1:5e29::2", "::1"), kPeer,
         "invalid destination address ::1"},
        {"ipv6_mapped_loopback_from_device", udp6("fd77:a4c1:5e29::2", "::ffff:127.0.0.1"), kDevice, ""},
        {"ipv6_mapped_loopback_from_peer", udp6("fd77:a4c1:5e29::2", "::ffff:127.0.0.1"), kPeer,
         "invalid destination address ::ffff:127.0.0.1"},
        {"ipv6_mapped_unspecified_from_peer", udp6("fd77:a4c1:5e29::2", "::ffff:0.0.0.0"), kPeer,
         "invalid destination address ::ffff:0.0.0.0"},
        {"ipv6_mapped_public_from_peer", udp6("fd77:a4c1:5e29::2", "::ffff:192.0.2.1"), kPeer, ""},
        {"ipv6_mapped_loopback_source_from_peer", udp6("::ffff:127.0.0.1", "fd77:a4c1:5e29::9"), kPeer,
         "invalid source address ::ffff:127.0.0.1"},
        {"mdns_v6", mdns6, kDevice, ""},
        {"mdns_v6_from_peer", mdns6, kPeer, ""},
        {"mdns_v6_port_5354", udp6("fd77:a4c1:5e29::2", "ff02::fb", 5354), kDevice,
         "invalid destination address ff02::fb"},
        {"mdns_v6_behind_hop_by_hop",
         ipv6_packet("fd77:a4c1:5e29::2", "ff02::fb", kHopByHop, behind_hop_by_hop(kUdp, udp_datagram(40000, 5353))),
         kDevice, "invalid destination address ff02::fb"},
    };
}

TEST(TunnelPacket, ParseChecksInOrderWithTheirTexts) {
    for (const auto& row : parse_rows()) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse_tunnel_packet(row.packet, kMtu, row.origin);
        if (!row.error.empty()) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(error_text(parsed.error()), row.error);
            EXPECT_EQ(errors::to_string(parsed.error()), "IP packet rejected: " + row.error);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << error_text(parsed.error());
        EXPECT_EQ(parsed->length(), row.packet.size());
        EXPECT_EQ(parsed->bytes.data(), row.packet.data());
        const bool v4 = (row.packet[0] >> 4) == 4;
        const auto header = std::span<const std::uint8_t>(row.packet);
        EXPECT_TRUE(std::ranges::equal(parsed->source.bytes(), v4 ? header.subspan(12, 4) : header.subspan(8, 16)));
        EXPECT_TRUE(
            std::ranges::equal(parsed->destination.bytes(), v4 ? header.subspan(16, 4) : header.subspan(24, 16)));
    }
}

// One's complement sums catch every single-bit error, so any flip outside
// the fields checked before the checksum (version, header length, total
// length) must be caught by it.
TEST(TunnelPacket, EveryBitFlipInTheIpv4HeaderFailsTheChecksum) {
    const auto packet = ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000), {6, 0});
    ASSERT_TRUE(parse_tunnel_packet(packet, kMtu, kDevice).has_value());
    for (std::size_t byte = 1; byte < 24; ++byte) {
        if (byte == 2 || byte == 3) continue;
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
            auto flipped = packet;
            flipped[byte] ^= static_cast<std::uint8_t>(1U << bit);
            const auto parsed = parse_tunnel_packet(flipped, kMtu, kDevice);
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(error_text(parsed.error()), "invalid IPv4 header checksum");
        }
    }
}

ParsedTunnelPacket parsed(const PacketBytes& packet) {
    auto result = parse_tunnel_packet(packet, kMtu, kDevice);
    EXPECT_TRUE(result.has_value()) << error_text(result.error());
    return result.value_or(ParsedTunnelPacket{});
}

TEST(TunnelPacket, DnsIsUdpFromOrToPort53) {
    const struct {
        std::string name;
        PacketBytes packet;
        bool dns;
    } rows[] = {
        {"query_v4", udp4("10.77.0.2", "10.77.0.1", 53), true},
        {"response_v4", ipv4_packet("10.77.0.1", "10.77.0.2", kUdp, udp_datagram(53, 40000)), true},
        {"query_v6", udp6("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::1", 53), true},
        {"response_v6", ipv6_packet("fd77:a4c1:5e29::1", "fd77:a4c1:5e29::2", kUdp, udp_datagram(53, 40000)), true},
        {"udp_length_wrong", ipv4_packet("10.77.0.2", "10.77.0.1", kUdp, udp_datagram(40000, 53, 4, 99)), true},
        {"query_behind_options", ipv4_packet("10.77.0.2", "10.77.0.1", kUdp, udp_datagram(40000, 53), {6, 0}), true},
        {"tcp_to_53", ipv4_packet("10.77.0.2", "10.77.0.1", kTcp, tcp_segment(40000, 53)), false},
        {"udp_to_5353", udp4("10.77.0.2", "10.77.0.1", 5353), false},
        {"first_fragment", ipv4_packet("10.77.0.2", "10.77.0.1", kUdp, udp_datagram(40000, 53), {5, 0x2000}), false},
        {"later_fragment", ipv4_packet("10.77.0.2", "10.77.0.1", kUdp, udp_datagram(40000, 53), {5, 0x0003}), false},
        {"v6_behind_hop_by_hop",
         ipv6_packet("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::1", kHopByHop,
                     behind_hop_by_hop(kUdp, udp_datagram(40000, 53))),
         false},
        {"udp_header_cut", ipv4_packet("10.77.0.2", "10.77.0.1", kUdp, PacketBytes{0x9c, 0x40, 0, 53, 0, 8, 0}), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_dns_packet(parsed(row.packet)), row.dns);
    }
}

struct KeyRow {
    std::string name;
    PacketBytes packet;
    std::optional<std::uint8_t> protocol;
    std::optional<FlowPorts> ports;
};

std::vector<KeyRow> key_rows() {
    return {
        {"udp_v4", udp4("10.77.0.2", "10.77.0.9", 9000), kUdp, FlowPorts{40000, 9000}},
        {"udp_v4_other_port", udp4("10.77.0.2", "10.77.0.9", 9001), kUdp, FlowPorts{40000, 9001}},
        {"udp_v4_behind_options", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000), {6, 0}), kUdp,
         FlowPorts{40000, 9000}},
        {"udp_length_one_short", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000, 4, 11)), kUdp,
         std::nullopt},
        {"udp_length_one_long", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000, 4, 13)), kUdp,
         std::nullopt},
        {"udp_header_cut", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, PacketBytes{0x9c, 0x40, 0x23, 0x28, 0, 7, 0}),
         kUdp, std::nullopt},
        {"tcp_v4", ipv4_packet("10.77.0.2", "10.77.0.9", kTcp, tcp_segment(40000, 443, 5, 100)), kTcp,
         FlowPorts{40000, 443}},
        {"tcp_with_options", ipv4_packet("10.77.0.2", "10.77.0.9", kTcp, tcp_segment(40000, 443, 8)), kTcp,
         FlowPorts{40000, 443}},
        {"tcp_data_offset_4", ipv4_packet("10.77.0.2", "10.77.0.9", kTcp, tcp_segment(40000, 443, 4, 8)), kTcp,
         std::nullopt},
        {"tcp_data_offset_past_end",
         ipv4_packet("10.77.0.2", "10.77.0.9", kTcp, with_byte(tcp_segment(40000, 443, 5, 4), 12, 0xf0, false)), kTcp,
         std::nullopt},
        {"icmp_v4", ipv4_packet("10.77.0.2", "10.77.0.9", kIcmp, PacketBytes{8, 0, 0, 0, 0, 1, 0, 1}), kIcmp,
         std::nullopt},
        {"first_fragment", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000), {5, 0x2000}), kUdp,
         std::nullopt},
        {"second_fragment", ipv4_packet("10.77.0.2", "10.77.0.9", kUdp, udp_datagram(40000, 9000), {5, 0x0185}), kUdp,
         std::nullopt},
        {"udp_v6", udp6("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9", 9000), kUdp, FlowPorts{40000, 9000}},
        {"tcp_v6", ipv6_packet("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9", kTcp, tcp_segment(40000, 443)), kTcp,
         FlowPorts{40000, 443}},
        {"v6_hop_by_hop",
         ipv6_packet("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9", kHopByHop,
                     behind_hop_by_hop(kUdp, udp_datagram(40000, 9000))),
         kHopByHop, std::nullopt},
        {"v6_empty_payload", ipv6_packet("fd77:a4c1:5e29::2", "fd77:a4c1:5e29::9", kUdp, {}), kUdp, std::nullopt},
    };
}

TEST(TunnelPacket, FlowKeyReadsPortsOnlyFromCompleteHeaders) {
    for (const auto& row : key_rows()) {
        SCOPED_TRACE(row.name);
        const auto packet = parsed(row.packet);
        const FlowKey key = packet_flow_key(packet);
        EXPECT_EQ(key.source, packet.source);
        EXPECT_EQ(key.destination, packet.destination);
        EXPECT_EQ(key.protocol, row.protocol);
        EXPECT_EQ(key.ports, row.ports);
    }
}

// The queue hashes the key's bytes, so they must tell keys apart exactly as
// equality does, absent fields included.
TEST(TunnelPacket, FlowKeyBytesSeparateExactlyWhatEqualitySeparates) {
    std::vector<FlowKey> keys;
    for (const auto& row : key_rows())
        keys.push_back(packet_flow_key(parsed(row.packet)));
    // Same packet, other payload bytes: the same flow.
    auto again = udp4("10.77.0.2", "10.77.0.9", 9000);
    again.back() ^= 0xff;
    keys.push_back(packet_flow_key(parsed(again)));
    const FlowKey zero_fields{keys[0].source, keys[0].destination, std::uint8_t{0}, FlowPorts{0, 0}};
    keys.push_back(zero_fields);
    keys.push_back(FlowKey{keys[0].source, keys[0].destination, std::nullopt, std::nullopt});
    keys.push_back(FlowKey{keys[0].destination, keys[0].source, kUdp, FlowPorts{9000, 40000}});
    EXPECT_EQ(keys.front(), keys[keys.size() - 4]);
    for (const auto& a : keys)
        for (const auto& b : keys)
            EXPECT_EQ(a == b, flow_key_bytes(a) == flow_key_bytes(b));
}

struct Authorization {
    int generation = 0;
};

TEST(ValidatedHomePacket, MatchesOnlyTheSameAuthorizationAndDirection) {
    const auto current = std::make_shared<const Authorization>(Authorization{7});
    const auto older = std::make_shared<const Authorization>(Authorization{7});
    const ValidatedHomePacket<Authorization> packet{{}, current, 1};
    const ValidatedHomePacket<Authorization> unbound{{}, nullptr, 1};
    const std::string differs = "security validation failed: Validated Home packet authorization differs";
    const std::string direction =
        "security validation failed: Validated Home packet authorization or direction differs";

    EXPECT_TRUE(validated_packet_matches(packet, current, 1).has_value());
    EXPECT_TRUE(validated_packet_authorization_matches(packet, current).has_value());
    EXPECT_EQ(errors::to_string(validated_packet_matches(packet, current, 2).error()), direction);
    // Equal contents are not the same authorization; the authorization is
    // judged before the direction.
    EXPECT_EQ(errors::to_string(validated_packet_matches(packet, older, 1).error()), differs);
    EXPECT_EQ(errors::to_string(validated_packet_matches(packet, older, 2).error()), differs);
    EXPECT_EQ(errors::to_string(validated_packet_authorization_matches(packet, older).error()), differs);
    EXPECT_EQ(errors::to_string(validated_packet_authorization_matches(unbound, nullptr).error()), differs);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::packets
