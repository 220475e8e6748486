/*
 * Sends real datagrams over loopback to check segmented sending, and checks that a network
 * namespace lives exactly as long as its owner. Both tests compare the sizes that arrive, in
 * order, through one helper that polls until enough have come.
 */
#include "testbed/net/udp_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "testbed/net/event_loop.hpp"
#include "testbed/net/network_namespace.hpp"

namespace korvane::testbed::net {
namespace {

// Every datagram that reaches `socket` within a second.
std::vector<std::size_t> received_sizes(UdpSocket& socket, std::size_t expected) {
    std::vector<std::size_t> sizes;
    while (sizes.size() < expected) {
        // The one-second limit starts anew each round. A timeout or poll error returns what has
        // arrived so far, so a lost datagram shows up as a mismatch in the caller.
        pollfd ready{socket.fd(), POLLIN, 0};
        if (poll(&ready, 1, 1'000) <= 0) {
            break;
        }
        for (const auto& datagram : socket.receive_batch()) {
            sizes.push_back(datagram.bytes.size());
        }
    }
    return sizes;
}

TEST(UdpSocket, ARunSentInOneSegmentedCallArrivesAsDatagramsOfItsSegmentSize) {
    for (const SocketAddress& loopback : {SocketAddress::loopback_v4(), SocketAddress::loopback_v6()}) {
        SCOPED_TRACE(loopback.to_string());
        auto sender = UdpSocket::bind(loopback);
        auto receiver = UdpSocket::bind(loopback);
        ASSERT_TRUE(sender && receiver);
        // Ten datagrams of 1,200 bytes and a shorter last one.
        std::vector<std::uint8_t> run(10 * 1'200 + 500);
        // 12,500 bytes cut at 1,200 make ten full datagrams and one of 500, all in a single
        // segmented send.
        const SendProgress sent = sender->send_run(receiver->local_address(), run, 1'200);
        EXPECT_EQ(sent.datagrams, 11u);
        EXPECT_EQ(sender->segmented_sends(), 1u);
        std::vector<std::size_t> expected(10, 1'200);
        expected.push_back(500);
        EXPECT_EQ(received_sizes(*receiver, 11), expected);
    }
}

TEST(NetworkNamespace, IsMadeWithItsLoopbackUpAndRemovedWhenDropped) {
    if (!can_make_network_namespaces()) {
        GTEST_SKIP() << "making network namespaces needs root and /bin/ip";
    }
    std::string path;
    {
        // The inner block ends the loop first and then the namespace, before the last check looks
        // for the path. The path is copied out for that reason.
        auto made = NetworkNamespace::create();
        ASSERT_TRUE(made) << made.error();
        path = made->path();
        ASSERT_EQ(access(path.c_str(), F_OK), 0);
        auto loop = EventLoop::start("tb-test", path);
        ASSERT_TRUE(loop) << loop.error();
        // Two sockets inside talk over the namespace's own loopback.
        const auto sizes = (*loop)->call([] {
            auto a = UdpSocket::bind(SocketAddress::loopback_v4());
            auto b = UdpSocket::bind(SocketAddress::loopback_v4());
            if (!a || !b) {
                return std::vector<std::size_t>{};
            }
            std::vector<std::uint8_t> one(100);
            a->send_run(b->local_address(), one, one.size());
            return received_sizes(*b, 1);
        });
        EXPECT_EQ(sizes, std::vector<std::size_t>{100});
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace korvane::testbed::net
