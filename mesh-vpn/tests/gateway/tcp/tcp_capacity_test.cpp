// Which destinations count as the internet, which are never connected for
// a client, and the steps by which the gateway's TCP capacity grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"

namespace korvane::mesh_vpn::gateway::tcp {
namespace {

asio::ip::tcp::endpoint at(const std::string& address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

TEST(GatewayTcpDestinations, PublicAndRefusedAddresses) {
    struct Case {
        std::string address;
        std::uint16_t port;
        bool is_public;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"10.77.0.1", 53, true, false},
        {"10.77.0.1", 80, false, false},
        {"fd77:a4c1:5e29::1", 53, true, false},
        {"fd77:a4c1:5e29::1", 853, false, false},
        {"192.168.1.10", 80, false, false},
        {"8.8.8.8", 443, true, false},
        {"10.255.255.255", 80, false, false},
        {"11.0.0.0", 80, true, false},
        {"127.0.0.1", 80, false, true},
        {"172.15.255.255", 80, true, false},
        {"172.16.0.0", 80, false, false},
        {"172.31.255.255", 80, false, false},
        {"172.32.0.0", 80, true, false},
        {"169.254.169.254", 80, false, true},
        {"224.0.0.1", 80, false, false},
        {"239.255.255.255", 80, false, false},
        {"255.255.255.255", 80, false, false},
        {"255.255.255.254", 80, true, false},
        {"240.0.0.1", 80, true, false},
        {"100.64.0.1", 80, true, false},
        {"0.0.0.0", 80, true, true},
        {"0.1.2.3", 80, true, true},
        {"::1", 80, false, true},
        {"::", 80, true, true},
        {"fc00::1", 80, false, false},
        {"fdff::1", 80, false, false},
        {"fe80::1", 80, false, true},
        {"febf::1", 80, false, true},
        {"fec0::1", 80, true, false},
        {"ff02::1", 80, false, false},
        {"2001:db8::1", 80, true, false},
        // IPv4-mapped addresses are judged by their IPv4 address.
        {"::ffff:127.0.0.1", 80, false, true},
        {"::ffff:192.168.0.1", 80, false, false},
        {"::ffff:169.254.169.254", 80, false, true},
        {"::ffff:8.8.8.8", 80, true, false},
    };
    for (const Case& c : cases) {
        const auto endpoint = at(c.address, c.port);
        EXPECT_EQ(public_destination(endpoint), c.is_public) << c.address << " port " << c.port;
        // Takes the address without the port, so a refused address is refused on every port.
        EXPECT_EQ(refused_egress_destination(endpoint.address()), c.refused) << c.address;
    }
}

TEST(GatewayTcpCapacity, LimitGrowsToTheCeilingInSteps) {
    // Each step adds half, rounded down: 6561 gains 3280 and becomes 9841. The last one would be
    // 49816 + 24908 = 74724 and is cut to 50000.
    const std::vector<std::uint64_t> expected = {256,  384,  576,   864,   1296,  1944,  2916, 4374,
                                                 6561, 9841, 14761, 22141, 33211, 49816, 50000};
    std::vector<std::uint64_t> steps = {std::min<std::uint64_t>(50'000, kInitialTcpCapacity)};
    // Ends only because each step below the ceiling is larger than the one before; a step that
    // stood still would loop forever.
    while (steps.back() < 50'000)
        steps.push_back(egress::next_tcp_capacity(steps.back(), 50'000));
    EXPECT_EQ(steps, expected);
    // A ceiling below the first step: the limit starts there and stays.
    EXPECT_EQ(egress::next_tcp_capacity(3, 3), 3u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::gateway::tcp
