// The stack's UDP socket on queues the test holds: what the receive side
// makes of each kind of raw packet (and what it logs), and the packets the
// send side builds, refuses or leaves unsent. The kernel checks the built
// checksums in the kernel-peer suite.
#include "tcpip/udp/stack_udp_socket.hpp"

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/raw_packet.hpp"
#include "tcpip/ip_wire/udp.hpp"

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using test::Bytes;
using udp::StackUdpReceiver;
using udp::StackUdpSender;
namespace runtime = platform::runtime;

const IpEndpoint kClient4{Ipv4Address(198, 18, 0, 2), 40000};
const IpEndpoint kServer4{Ipv4Address(203, 0, 113, 10), 7};
const IpEndpoint kClient6{Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 2), 40000};
const IpEndpoint kServer6{Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10), 7};
const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

struct Receive {
    Receive() {
        auto [tx, rx] = runtime::mpsc::channel<Bytes>(16);
        inbound.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
    }
    std::optional<runtime::mpsc::Sender<Bytes>> inbound;
    std::optional<StackUdpReceiver> receiver;
};

TEST(StackUdpReceive, MalformedPacketsAreLoggedAndSkippedAndTheNextDatagramStillArrives) {
    platform::logging::TestSink sink;
    Bytes fragment = test::udp_packet(kClient4, kServer4, kHello);
    fragment[6] = 0x20;  // more fragments
    Bytes later_fragment = test::udp_packet(kClient4, kServer4, kHello);
    later_fragment[6] = 0x00;
    later_fragment[7] = 0x10;  // offset 16 x 8 bytes
    struct Case {
        std::string name;
        Bytes packet;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"length field 7", test::udp_packet(kClient4, kServer4, kHello, 7),
         "invalid err: wire::Error, src_ip: 198.18.0.2, dst_ip: 203.0.113.10, payload: <13 bytes>"},
        {"length field past the bytes", test::udp_packet(kClient6, kServer6, kHello, 14),
         "invalid err: wire::Error, src_ip: fd00:5::2, dst_ip: 2001:db8::a, payload: <13 bytes>"},
        {"shorter than a header", test::ip_packet(kClient4.address, kServer4.address, IpProtocol::Udp, Bytes(7, 0)),
         "invalid err: wire::Error, src_ip: 198.18.0.2, dst_ip: 203.0.113.10, payload: <7 bytes>"},
        {"bad IP header", Bytes{0x45, 0, 0, 10}, "invalid IP packet: wire::Error"},
        {"first fragment", fragment, "IPv4 fragment dropped"},
        {"later fragment", later_fragment, "IPv4 fragment dropped"},
    };
    Receive r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r.inbound->try_send(c.packet).has_value());
        ASSERT_TRUE(r.inbound->try_send(test::udp_packet(kClient4, kServer4, kHello)).has_value());
        auto datagram = r.receiver->try_receive_stack_datagram();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(datagram->payload, kHello);
        EXPECT_EQ(sink.count(udp::kUdpTarget, c.message), 1u);
        sink.clear();
    }
    EXPECT_EQ(r.receiver->try_receive_stack_datagram().error(), runtime::TryRecvError::empty);
}

TEST(StackUdpReceive, ThePayloadEndsAtTheLengthFieldAndTheChecksumIsNotChecked) {
    Bytes trailing = test::udp_packet(kClient6, kServer6, kHello, 10);  // two payload bytes
    Bytes bad_checksum = test::udp_packet(kClient4, kServer4, kHello);
    bad_checksum[20 + 6] ^= 0xff;
    struct Case {
        std::string name;
        Bytes packet;
        Bytes payload;
        IpEndpoint source;
        IpEndpoint destination;
    };
    const std::vector<Case> cases = {
        {"length 8", test::udp_packet(kClient4, kServer4, {}), {}, kClient4, kServer4},
        {"bytes after the length", trailing, {'h', 'e'}, kClient6, kServer6},
        {"wrong checksum", bad_checksum, kHello, kClient4, kServer4},
    };
    Receive r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r.inbound->try_send(c.packet).has_value());
        auto datagram = r.receiver->try_receive_stack_datagram();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(datagram->payload, c.payload);
        EXPECT_EQ(datagram->source, c.source);
        EXPECT_EQ(datagram->destination, c.destination);
    }
}

TEST(StackUdpReceive, TheReceiveSideEndsWhenThePortIsGone) {
    Receive r;
    ASSERT_TRUE(r.inbound->try_send(test::udp_packet(kClient4, kServer4, kHello)).has_value());
    r.inbound.reset();
    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto first = rt.block_on(r.receiver->receive_stack_datagram());
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->payload, kHello);
    auto end = rt.block_on(r.receiver->receive_stack_datagram());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

struct Send {
    explicit Send(std::size_t capacity = 4, std::size_t mtu = 1504) {
        auto [tx, rx] = runtime::mpsc::channel<Bytes>(capacity);
        sender.emplace(std::move(tx), mtu);
        outbound.emplace(std::move(rx));
    }
    std::optional<StackUdpSender> sender;
    std::optional<runtime::mpsc::Receiver<Bytes>> outbound;
};

TEST(StackUdpSend, ADatagramBecomesOnePacketWithHopLimit255AndAVerifyingChecksum) {
    for (const auto& [from, to] : {std::pair(kServer4, kClient4), std::pair(kServer6, kClient6)}) {
        SCOPED_TRACE(to_string(to));
        Send s;
        ASSERT_EQ(s.sender->try_ready(), true);
        ASSERT_TRUE(s.sender->send_udp_datagram_to_stack(kHello, from, to).has_value());
        const auto packet = s.outbound->try_receive();
        ASSERT_TRUE(packet.has_value());
        const auto ip = check_raw_ip_packet(*packet);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(ip->src_addr, from.address);
        EXPECT_EQ(ip->dst_addr, to.address);
        EXPECT_EQ(ip->protocol, IpProtocol::Udp);
        EXPECT_EQ((*packet)[from.address.is_ipv4() ? 8 : 7], 255);
        if (from.address.is_ipv4()) {
            EXPECT_TRUE(Ipv4Packet::new_checked(*packet)->verify_checksum());
        }
        const auto udp = UdpPacket::new_checked(ip->payload);
        ASSERT_TRUE(udp.has_value());
        EXPECT_EQ(udp->src_port(), from.port);
        EXPECT_EQ(udp->dst_port(), to.port);
        EXPECT_EQ(Bytes(udp->payload().begin(), udp->payload().end()), kHello);
        EXPECT_TRUE(
            checksum_verifies(pseudo_header_sum(from.address, to.address, IpProtocol::Udp, udp->len()), ip->payload));
    }
}

TEST(StackUdpSend, RefusedAndUnsentDatagramsQueueNothing) {
    platform::logging::TestSink sink;
    Send s(4, 100);
    ASSERT_EQ(s.sender->try_ready(), true);

    const auto mixed = s.sender->send_udp_datagram_to_stack(kHello, kServer4, kClient6);
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().kind(), stack_error::StackIoErrorKind::InvalidData);
    EXPECT_EQ(mixed.error().message(), "src or destination type unmatch");

    EXPECT_TRUE(s.sender->send_udp_datagram_to_stack({}, kServer4, kClient4).has_value());

    // 20 + 8 + 73 = 101 bytes: one past the MTU, never fragmented.
    EXPECT_TRUE(s.sender->send_udp_datagram_to_stack(Bytes(73, 1), kServer4, kClient4).has_value());
    bool reported = false;
    for (const auto& event : sink.events()) {
        if (event.message == "UDP datagram exceeds the MTU; not sent") {
            reported = event.field("packet_len") == "101" && event.field("mtu") == "100";
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(s.outbound->size(), 0u);

    // The place `ready` held is still there for the next datagram.
    EXPECT_TRUE(s.sender->send_udp_datagram_to_stack(Bytes(72, 1), kServer4, kClient4).has_value());
    EXPECT_EQ(s.outbound->size(), 1u);
}

TEST(StackUdpSend, ReadyWaitsForRoomAndAClosedQueueIsASendError) {
    Send s(1);
    ASSERT_TRUE(s.sender->send_udp_datagram_to_stack(kHello, kServer4, kClient4).has_value());
    EXPECT_EQ(s.sender->try_ready(), false);
    const auto without_place = s.sender->send_udp_datagram_to_stack(kHello, kServer4, kClient4);
    ASSERT_FALSE(without_place.has_value());
    EXPECT_EQ(without_place.error().kind(), stack_error::StackIoErrorKind::WouldBlock);

    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto waiting = rt.spawn(s.sender->ready());
    rt.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    ASSERT_TRUE(s.outbound->try_receive().has_value());
    rt.run_until_idle();
    ASSERT_TRUE(waiting.is_finished());

    s.outbound.reset();
    const auto closed = s.sender->send_udp_datagram_to_stack(kHello, kServer4, kClient4);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), stack_error::StackIoErrorKind::Other);
    EXPECT_EQ(closed.error().message(), "send error: channel closed");
    const auto ready = rt.block_on(s.sender->ready());
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->error().message(), "send error: channel closed");
}

}  // namespace
}  // namespace korvane::tcpip
