// Test helper: the packets the kernel sent through a TUN device
// (home_packets.txt, made by capture_home_packets.py), a Home client's
// packet context that matches them, and the packet's addresses as its
// header names them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"
#include "support/ip_values.hpp"

namespace korvane::mesh_vpn::home_service::test_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Name -> packet, from the fixture file beside the tests.
inline const std::map<std::string, Bytes>& kernel_packets() {
    static const auto packets = [] {
        std::map<std::string, Bytes> read;
        std::ifstream in(std::string(KORVANE_TEST_DIR) + "/home_service/home_packets.txt");
        if (!in) throw std::runtime_error("home_packets.txt is missing");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, hex;
            if (fields >> name >> hex) read.emplace(name, from_hex(hex));
        }
        return read;
    }();
    return packets;
}

inline const Bytes& kernel_packet(const std::string& name) {
    return kernel_packets().at(name);
}

// The addresses of the header, or unspecified ones when it is too short.
inline HomePacket packet_of(std::span<const std::uint8_t> bytes) {
    HomePacket packet{asio::ip::address_v4(), asio::ip::address_v4(), bytes};
    if (bytes.size() >= 20 && bytes[0] >> 4 == 4) {
        packet.source = asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
        packet.destination = asio::ip::address_v4({bytes[16], bytes[17], bytes[18], bytes[19]});
    } else if (bytes.size() >= 40 && bytes[0] >> 4 == 6) {
        asio::ip::address_v6::bytes_type source{}, destination{};
        std::copy(bytes.begin() + 8, bytes.begin() + 24, source.begin());
        std::copy(bytes.begin() + 24, bytes.begin() + 40, destination.begin());
        packet.source = asio::ip::address_v6(source);
        packet.destination = asio::ip::address_v6(destination);
    }
    return packet;
}

// Client 10.77.0.5 / fd77:a4c1:5e29::5 of a Home whose networks are
// 192.168.50.0/24 and fd00:50::/64, with the two virtual DNS endpoints
// (and their host routes); Home internet mode adds the default routes.
inline HomePacketContext client_context(bool home_internet = false, bool other_resolvers = false) {
    using test_support::ip;
    using test_support::net;
    std::vector<platform::records::IpNetwork> routes{net("192.168.50.0/24"), net("fd00:50::/64"), net("10.77.0.1/32"),
                                                     net("fd77:a4c1:5e29::1/128")};
    if (home_internet) {
        routes.push_back(net("0.0.0.0/0"));
        routes.push_back(net("::/0"));
    }
    return HomePacketContext{
        .tunnel_ipv4 = ip("10.77.0.5").to_v4(),
        .tunnel_ipv6 = ip("fd77:a4c1:5e29::5").to_v6(),
        .virtual_endpoints = {ip("10.77.0.1"), ip("fd77:a4c1:5e29::1")},
        .admitted_routes = home_helper::protocol::range_set_from_prefixes(routes),
        .other_resolvers_permitted = other_resolvers,
    };
}

}  // namespace korvane::mesh_vpn::home_service::test_fixtures
