// The kernel as the packet source: ping, dig (over UDP and TCP) and plain
// sockets send through a TUN device in a network namespace of the test's
// own, and every packet they send that the device reads passes the tunnel
// checks, is classed DNS exactly when it is UDP to port 53, and two packets
// of one flow get one key.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "support/ip_values.hpp"
#include "support/private_network.hpp"
#include "support/run_program.hpp"
#include "support/test_tunnel.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::service::packets {
namespace {

constexpr std::uint16_t kMtu = 1500;
constexpr std::uint16_t kPlainUdpPort = 9000;

// Targets inside the tunnel networks: nothing answers, so every packet the
// programs send goes out through the device.
const std::string kPingV4 = "10.77.0.9";
const std::string kPingV6 = "fd77:a4c1:5e29::9";
const std::string kResolverV4 = "10.77.0.53";
const std::string kResolverV6 = "fd77:a4c1:5e29::53";
const std::string kPlainV4 = "10.77.0.7";
const std::string kPlainV6 = "fd77:a4c1:5e29::7";

// Sends two datagrams from one socket to `address`:kPlainUdpPort.
void send_two_datagrams(const std::string& address) {
    const auto target = test_support::ip(address);
    const int family = target.is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (target.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(kPlainUdpPort);
        const auto bytes = target.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(kPlainUdpPort);
        const auto bytes = target.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in6);
    }
    for (const char* text : {"first", "second datagram"})
        EXPECT_GT(::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&storage), length), 0);
    ::close(fd);
}

struct Seen {
    std::string target;
    std::uint8_t protocol = 0;
    bool dns = false;
    FlowKey key;
};

TEST(KernelPeerTunnelPacket, WhatTheKernelSendsParsesAndIsClassedAndKeyed) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&no_tun] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;
        test_support::await_ipv6_local_route("korvane0", "fd77:a4c1:5e29::2");

        const std::vector<std::vector<std::string>> programs = {
            {"/usr/bin/ping", "-n", "-c", "1", "-W", "1", kPingV4},
            {"/usr/bin/ping", "-n", "-6", "-c", "1", "-W", "1", kPingV6},
            {"/usr/bin/dig", "+tries=1", "+timeout=1", "@" + kResolverV4, "korvane.test"},
            {"/usr/bin/dig", "+tries=1", "+timeout=1", "@" + kResolverV6, "korvane.test"},
            {"/usr/bin/dig", "+tcp", "+tries=1", "+timeout=1", "@" + kResolverV4, "korvane.test"},
            {"/usr/bin/dig", "+tcp", "+tries=1", "+timeout=1", "@" + kResolverV6, "korvane.test"},
        };
        std::vector<std::thread> senders;
        for (const auto& program : programs)
            senders.emplace_back([program] {
                test_support::run_program(program[0], std::vector<std::string>(program.begin() + 1, program.end()),
                                          {{"PATH", "/usr/bin:/bin"}});
            });
        send_two_datagrams(kPlainV4);
        send_two_datagrams(kPlainV6);

        const std::set<std::string> targets = {kPingV4, kPingV6, kResolverV4, kResolverV6, kPlainV4, kPlainV6};
        std::vector<Seen> seen;
        std::vector<std::uint8_t> buffer(65536);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto have_everything = [&] {
            std::map<std::string, std::set<std::uint8_t>> protocols;
            std::size_t plain = 0;
            for (const auto& packet : seen) {
                protocols[packet.target].insert(packet.protocol);
                if (packet.target == kPlainV4 || packet.target == kPlainV6) ++plain;
            }
            return protocols[kPingV4].contains(1) && protocols[kPingV6].contains(58) &&
                   protocols[kResolverV4] == std::set<std::uint8_t>{6, 17} &&
                   protocols[kResolverV6] == std::set<std::uint8_t>{6, 17} && plain == 4;
        };
        while (!have_everything() && std::chrono::steady_clock::now() < give_up) {
            pollfd ready{tunnel->device.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(tunnel->device.get(), buffer.data(), buffer.size());
            ASSERT_GT(got, 0);
            const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
            // Only what the programs sent: the kernel's own chatter (MLD
            // reports to ff02::16 from ::, for one) is refused by design.
            const auto header = parse_tunnel_packet(bytes, kMtu, PacketOrigin::LocalDevice);
            const bool v4 = (bytes[0] >> 4) == 4;
            if (bytes.size() < (v4 ? 20U : 40U)) continue;
            const auto destination =
                v4 ? tcpip::ip_wire::IpAddress(tcpip::ip_wire::Ipv4Address::from_bytes(bytes.subspan(16)))
                   : tcpip::ip_wire::IpAddress(tcpip::ip_wire::Ipv6Address::from_bytes(bytes.subspan(24)));
            const std::string target = tcpip::ip_wire::to_string(destination);
            if (!targets.contains(target)) continue;
            ASSERT_TRUE(header.has_value()) << target << ": " << errors::to_string(header.error());
            const FlowKey key = packet_flow_key(*header);
            ASSERT_TRUE(key.protocol.has_value()) << target;
            seen.push_back(Seen{target, *key.protocol, is_dns_packet(*header), key});
        }
        for (auto& sender : senders)
            sender.join();
        ASSERT_TRUE(have_everything()) << seen.size() << " packets seen";

        std::map<std::string, std::vector<FlowKey>> plain_keys;
        for (const auto& packet : seen) {
            SCOPED_TRACE(packet.target + " protocol " + std::to_string(packet.protocol));
            const bool resolver = packet.target == kResolverV4 || packet.target == kResolverV6;
            EXPECT_EQ(packet.dns, resolver && packet.protocol == 17);
            if (packet.protocol == 6 || packet.protocol == 17) {
                ASSERT_TRUE(packet.key.ports.has_value());
                if (resolver) {
                    EXPECT_EQ(packet.key.ports->destination, 53);
                }
            } else {
                EXPECT_FALSE(packet.key.ports.has_value());
            }
            if (packet.target == kPlainV4 || packet.target == kPlainV6) plain_keys[packet.target].push_back(packet.key);
        }
        for (const auto& [target, keys] : plain_keys) {
            SCOPED_TRACE(target);
            ASSERT_EQ(keys.size(), 2U);
            EXPECT_EQ(keys[0], keys[1]);
            EXPECT_EQ(flow_key_bytes(keys[0]), flow_key_bytes(keys[1]));
            ASSERT_TRUE(keys[0].ports.has_value());
            EXPECT_EQ(keys[0].ports->destination, kPlainUdpPort);
        }
        EXPECT_NE(plain_keys[kPlainV4][0], plain_keys[kPlainV6][0]);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::packets
