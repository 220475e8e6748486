// Any bytes as a packet the outbound queue may mark Congestion Experienced:
// the mark never reads or writes past the packet, touches only the ECN bits
// (and for IPv4 the header checksum), leaves CE set, and a packet that
// passed the tunnel checks before the mark passes them after it, so its
// IPv4 header checksum still verifies. Seeds: IPv4 with and without
// options and IPv6, Not-ECT, ECT(0), ECT(1) and CE.
#include <algorithm>
#include <span>
#include <vector>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/service/queue/codel.hpp"
#include "support/tunnel_packets.hpp"

namespace {

using namespace korvane::mesh_vpn::service;
using korvane::fuzz::require;

void check(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> packet(input.begin(), input.end());
    const bool capable = queue::is_ecn_capable(packet);
    const bool passed = packets::parse_tunnel_packet(packet, 65535, packets::PacketOrigin::LocalDevice).has_value();
    require(queue::mark_congestion_experienced(packet) == capable);
    if (!capable) {
        require(std::ranges::equal(packet, input));
        return;
    }
    const bool v4 = (input[0] >> 4) == 4;
    require(v4 ? (packet[1] & 0x03) == 0x03 : (packet[1] & 0x30) == 0x30);
    require((packet[1] & (v4 ? 0xfc : 0xcf)) == (input[1] & (v4 ? 0xfc : 0xcf)));
    for (std::size_t i = 0; i < packet.size(); ++i)
        if (i != 1 && !(v4 && (i == 10 || i == 11))) require(packet[i] == input[i]);
    if (passed) require(packets::parse_tunnel_packet(packet, 65535, packets::PacketOrigin::LocalDevice).has_value());
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::test_support;
    const auto udp = udp_datagram(40000, 9000);
    std::vector<Input> inputs;
    for (const std::uint8_t ecn : {0, 1, 2, 3}) {
        auto plain = ipv4_packet("10.77.0.2", "10.77.0.1", 17, udp);
        auto options = ipv4_packet("10.77.0.2", "192.0.2.10", 17, udp, {7, 0});
        for (auto* packet : {&plain, &options}) {
            (*packet)[1] = static_cast<std::uint8_t>(0xb8 | ecn);
            seal_ipv4_checksum(*packet);
            inputs.push_back(*packet);
        }
        auto v6 = ipv6_packet("fd77:a4c1:5e29::2", "2001:db8::5", 17, udp);
        v6[1] = static_cast<std::uint8_t>(ecn << 4);
        inputs.push_back(v6);
    }
    return inputs;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::span<const std::uint8_t>(data, size));
    return 0;
}
