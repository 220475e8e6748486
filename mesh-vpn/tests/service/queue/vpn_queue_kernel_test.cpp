// The kernel as the judge of the Congestion Experienced mark: packets that
// CoDel marked in the outbound queue are written into a TUN device in a
// network namespace of the test's own; the kernel accepts them only with a
// correct IPv4 header checksum, and the receiving UDP socket's IP_RECVTOS
// shows the ECN field each arrived with.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "support/ip_values.hpp"
#include "support/outbound_queue.hpp"
#include "support/private_network.hpp"
#include "support/test_tunnel.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::service::queue {
namespace {

constexpr std::uint16_t kMtu = 1500;
constexpr std::uint16_t kReceiverPort = 7000;

// An ECT(0) UDP datagram from a tunnel peer to this host's receiver; the
// UDP checksum is left out (0), which IPv4 allows.
Bytes datagram_to_receiver(std::uint16_t source_port) {
    auto packet = test_support::ipv4_packet("10.77.0.9", "10.77.0.2", 17,
                                            test_support::udp_datagram(source_port, kReceiverPort, 12));
    packet[1] = 0x02;
    test_support::seal_ipv4_checksum(packet);
    return packet;
}

// The TOS byte of the next datagram the socket receives, if one comes.
std::optional<std::uint8_t> receive_tos(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return std::nullopt;
    char data[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{data, sizeof data};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, 0) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
            return *reinterpret_cast<std::uint8_t*>(CMSG_DATA(c));
    return std::nullopt;
}

TEST(KernelPeerVpnQueue, KernelAcceptsTheCongestionExperiencedMark) {
    std::string no_tun;
    const auto skipped = test_support::in_private_network([&no_tun] {
        auto tunnel = test_support::make_test_tunnel(kMtu, no_tun);
        if (!tunnel) return;

        const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(receiver, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(kReceiverPort);
        bound.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

        // A backlog of one flow that stayed above the target for a whole
        // interval: the next head packet is marked, the rest pass as sent.
        auto clock = platform::runtime::ManualClock::create();
        auto hub = telemetry::new_status_hub(clock);
        auto queue = *new_vpn_outbound_queue(kMtu, clock);
        for (int i = 0; i < 100; ++i) {  // 100 x 40 bytes: more than one MTU behind the head
            OutboundVpnPacket packet = testing::outbound_packet({}, clock->now());
            packet.payload = datagram_to_receiver(6000);
            ASSERT_TRUE(enqueue_vpn_packet(*queue, std::move(packet)));
        }
        clock->advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(take_vpn_batch(queue, QueueClass::General, hub).has_value());
        clock->advance(std::chrono::milliseconds(100));
        auto batch = *take_vpn_batch(queue, QueueClass::General, hub);
        ASSERT_TRUE(batch.has_value());
        ASSERT_EQ(vpn_queue_snapshot(*queue)->ecn_marks, 1U);

        for (const std::size_t index : {std::size_t{0}, std::size_t{1}}) {
            const Bytes& packet = batch->payloads()[index];
            ASSERT_EQ(::write(tunnel->device.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
            const auto tos = receive_tos(receiver);
            ASSERT_TRUE(tos.has_value()) << "packet " << index << " never arrived";
            EXPECT_EQ(*tos & 0x03, index == 0 ? 0x03 : 0x02) << "packet " << index;
        }
        ::close(receiver);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (!no_tun.empty()) GTEST_SKIP() << no_tun;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::queue
