// The Home packet check and the multicast DNS group test on arbitrary bytes,
// as the sender and the service loop see a tunnel packet: the addresses are
// read from the bytes where the header holds them, and the check runs in
// both directions against a fixed client context (Home internet mode, so
// that the transport rules are reached for any peer). Both forms of the
// check must agree, and a packet that passes must have a whole IP header.
// Seeds: packets the kernel sent through a TUN device (the fixtures of the
// Home packet tests).
#include <cstdlib>
#include <string_view>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"

namespace {

using namespace korvane::mesh_vpn::home_service;
using korvane::fuzz::Input;

Input from_hex(std::string_view hex) {
    Input bytes;
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

const HomePacketContext& context() {
    static const HomePacketContext fixed = [] {
        using korvane::platform::records::IpNetwork;
        const std::vector<IpNetwork> routes{{asio::ip::address_v4(), 0}, {asio::ip::address_v6(), 0}};
        asio::ip::address_v6::bytes_type own{0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29};
        own[15] = 5;
        asio::ip::address_v6::bytes_type dns = own;
        dns[15] = 1;
        return HomePacketContext{
            .tunnel_ipv4 = asio::ip::address_v4({10, 77, 0, 5}),
            .tunnel_ipv6 = asio::ip::address_v6(own),
            .virtual_endpoints = {asio::ip::address_v4({10, 77, 0, 1}), asio::ip::address_v6(dns)},
            .admitted_routes = korvane::mesh_vpn::home_helper::protocol::range_set_from_prefixes(routes),
            .other_resolvers_permitted = false,
        };
    }();
    return fixed;
}

HomePacket packet_of(std::span<const std::uint8_t> bytes) {
    HomePacket packet{asio::ip::address_v4(), asio::ip::address_v4(), bytes};
    if (bytes.size() >= 20 && bytes[0] >> 4 == 4) {
        packet.source = asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
        packet.destination = asio::ip::address_v4({bytes[16], bytes[17], bytes[18], bytes[19]});
    } else if (bytes.size() >= 40) {
        asio::ip::address_v6::bytes_type source{}, destination{};
        std::copy(bytes.begin() + 8, bytes.begin() + 24, source.begin());
        std::copy(bytes.begin() + 24, bytes.begin() + 40, destination.begin());
        packet.source = asio::ip::address_v6(source);
        packet.destination = asio::ip::address_v6(destination);
    }
    return packet;
}

}  // namespace

std::vector<Input> korvane::fuzz::seeds() {
    return {
        // TCP SYN to 10.77.0.1:22 and the host's SYN-ACK back.
        from_hex("4500003cb4d94000400671430a4d00050a4d0001a9840016fd8abd4600000000a002ff0031e80000020405500402080a"
                 "788c25e0000000000103030a"),
        from_hex("4500003c000040004006261d0a4d00010a4d00050016a98400d90a4afd8abd47a012fcc0b5280000020405500402080a"
                 "9347e083788c25e00103030a"),
        // A DNS query over UDP to 10.77.0.1 and its answer.
        from_hex("4500005233f30000401132090a4d00050a4d0001ecab0035003e13cfa0c401200001000000000001036e617304686f6d"
                 "650474657374000001000100002904d000000000000c000a000884c0081c80240e8f"),
        from_hex("45000052616340004011c4980a4d00010a4d00050035ecab003e936ea0c481800001000000000001036e617304686f6d"
                 "650474657374000001000100002904d000000000000c000a000884c0081c80240e8f"),
        // UDP over IPv6 with and without a hop-by-hop header.
        from_hex("600f056000121140fd77a4c15e2900000000000000000005fd0000500000000000000000000000108b8a232800129146"
                 "686f6d6520636865636b"),
        from_hex("6009dcda001a0040fd77a4c15e2900000000000000000005fd0000500000000000000000000000101100010400000000"
                 "92ab232800128a25686f6d6520636865636b"),
        // ICMP echo requests, a fragment and multicast DNS queries.
        from_hex("450000546e2640004001b7e30a4d00050a4d00010800e27b5ba100014320316b00000000838303000000000010111213"
                 "1415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637"),
        from_hex("6007030b00403a40fd77a4c15e2900000000000000000005fd0000500000000000000000000000108000378a6a1b0001"
                 "4620316b00000000a6b7030000000000101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
                 "30313233"),
        from_hex("45000574676320004011f1110a4d0005c0a8320ae5e2232807d8ea2e6666666666666666666666666666666666666666"
                 "666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666"
                 "66666666"),
        from_hex("45000052273b00000111a7130a4d0005e00000fbdbe914e9003e13bfe21501200001000000000001077072696e746572"
                 "056c6f63616c000001000100002904d000000000000c000a00086fc952c4e99a551f"),
        from_hex("6005c5aa00271101fe80000000000000eafff8e00b4af120ff0200000000000000000000000000fbc80d14e900270bae"
                 "123400000001000000000000077072696e746572056c6f63616c0000010001"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto packet = packet_of(bytes);
    for (const auto direction : {HomePacketDirection::FromClient, HomePacketDirection::ToClient}) {
        const auto classified = classify_home_packet(packet, context(), direction);
        const auto checked = check_home_packet(packet, context(), direction);
        if (classified.has_value() != checked.has_value()) std::abort();
        if (classified && size < (bytes[0] >> 4 == 4 ? 20u : 40u)) std::abort();
    }
    (void)is_mdns_group_packet(bytes, asio::ip::address_v4({224, 0, 0, 251}));
    (void)is_mdns_group_packet(bytes, asio::ip::address_v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}));
    return 0;
}
