// The interface on an in-memory device, configured as the TCP runner
// configures it (0.0.0.1/0 and ::1/0, default routes through them, any-IP
// on): what each kind of received packet gets back, the MTU rule of
// egress, the retry after the device refused a token, poll times, IPv6
// source selection and the route table.
#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/route_table.hpp"
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/ip_wire/checksum.hpp"

#include "platform/logging/test_sink.hpp"

#include "support/memory_device.hpp"
#include "support/packets.hpp"
#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using iface::Interface;
using iface::SocketSet;
using socket::tcp::TcpSocket;
using stack_buffers::RingBuffer;
using stack_time::instant_at;
using test::Bytes;
using test::MemoryDevice;
using test::then;

// The remote peer of the IPv4 cases. The reply checks expect it as destination, so a request built
// with another source needs its own check.
const Ipv4Address kClient4{198, 18, 0, 2};
const Ipv6Address kClient6{0xfd00, 5, 0, 0, 0, 0, 0, 2};
// Eight bytes, so an echo message is 16 bytes long with its 8-byte ICMP header. The reply checks
// derive their expected payload length from this size.
const Bytes kPingData = {'p', 'i', 'n', 'g', 0, 1, 2, 3};

Interface runner_interface(std::size_t mtu = 1504) {
    Interface iface(mtu, 0x5eed);
    const std::vector<IpCidr> addresses = {IpCidr(Ipv4Address(0, 0, 0, 1), 0), IpCidr(Ipv6Address::loopback(), 0)};
    iface.set_addresses(addresses);
    EXPECT_TRUE(iface.add_default_route(Ipv4Address(0, 0, 0, 1)).has_value());
    EXPECT_TRUE(iface.add_default_route(Ipv6Address::loopback()).has_value());
    iface.set_any_ip(true);
    return iface;
}

// The identifier 0x1234 and sequence number 7 are repeated in expect_echo_reply4, since a reply
// has to echo both. Change them in the two places together.
Bytes ping4(Ipv4Address src, Ipv4Address dst, std::span<const std::uint8_t> data = kPingData) {
    return test::icmpv4_packet(src, dst, Icmpv4Repr{Icmpv4Repr::EchoRequest{0x1234, 7, data}});
}

Bytes ping6(Ipv6Address src, Ipv6Address dst, std::span<const std::uint8_t> data = kPingData) {
    return test::icmpv6_packet(src, dst, Icmpv6Repr{Icmpv6Repr::EchoRequest{0x1234, 7, data}});
}

// A bare SYN without an acknowledgement number, which decides the form of the reset it may
// provoke. Callers that need another kind of segment change the control flag and drop the segment
// size option.
TcpRepr syn(std::uint16_t src_port, std::uint16_t dst_port, std::uint32_t seq) {
    TcpRepr tcp;
    tcp.src_port = src_port;
    tcp.dst_port = dst_port;
    tcp.control = SegmentControl::Syn;
    tcp.seq_number = SeqNumber(seq);
    tcp.window_len = 65535;
    tcp.max_seg_size = 1460;
    return tcp;
}

// The IPv4 header checksum written afresh after the header was edited.
void fix_ipv4_checksum(Bytes& packet) {
    // The checksum field lies inside the summed range, so it must be zero before summing. The sum
    // is complemented and stored high byte first: a sum of 0x1234 gives 0xedcb, stored as 0xed,
    // 0xcb. The cast drops the upper bits that integer promotion sets under the complement. Only
    // the first 20 bytes are covered, so the header must carry no options.
    packet[10] = packet[11] = 0;
    const auto sum = static_cast<std::uint16_t>(~internet_checksum(std::span(packet).first(20)));
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
}

// Runs one packet through a fresh interface with no sockets, so nothing carries over between rows.
// The poll must report progress even when the packet is dropped without an answer: taking a
// non-empty packet from the device already counts.
std::vector<Bytes> answer(const Bytes& packet) {
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    device.push(packet);
    EXPECT_TRUE(iface.poll(instant_at(0), device, sockets));
    return device.take_sent();
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not the
// calling test, so callers should do nothing after it that relies on its success.
void expect_echo_reply4(const std::vector<Bytes>& sent, Ipv4Address from) {
    ASSERT_EQ(sent.size(), 1u);
    const auto parsed = test::parse_packet(sent[0]);
    ASSERT_TRUE(parsed.has_value());
    // The request's destination has become the source. The payload length is 8 + 8 = 16, and
    // replies leave with a hop limit of 64 whatever the request carried.
    EXPECT_EQ(parsed->ip, IpRepr(Ipv4Repr{from, kClient4, IpProtocol::Icmp, 8 + kPingData.size(), 64}));
    const auto* icmp = std::get_if<Icmpv4Repr>(&parsed->transport);
    ASSERT_NE(icmp, nullptr);
    EXPECT_EQ(*icmp, (Icmpv4Repr{Icmpv4Repr::EchoReply{0x1234, 7, kPingData}}));
}

// The IPv6 twin of expect_echo_reply4. `from` is not always the address that was pinged: a ping to
// all nodes is answered from loopback.
void expect_echo_reply6(const std::vector<Bytes>& sent, Ipv6Address from) {
    ASSERT_EQ(sent.size(), 1u);
    const auto parsed = test::parse_packet(sent[0]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->ip, IpRepr(Ipv6Repr{from, kClient6, IpProtocol::Icmpv6, 8 + kPingData.size(), 64}));
    const auto* icmp = std::get_if<Icmpv6Repr>(&parsed->transport);
    ASSERT_NE(icmp, nullptr);
    EXPECT_EQ(*icmp, (Icmpv6Repr{Icmpv6Repr::EchoReply{0x1234, 7, kPingData}}));
}

// Prints the number of packets on failure, which tells an unexpected single reply from a flood.
void expect_nothing(const std::vector<Bytes>& sent) {
    EXPECT_TRUE(sent.empty()) << sent.size() << " packets sent";
}

// One row: how to build the received packet and what to demand of everything sent back. The packet
// is a function, so it is built inside the running test and a failure while building it is
// reported under that row.
struct IngressCase {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    std::string name;
    std::function<Bytes()> packet;
    std::function<void(const std::vector<Bytes>&)> check;
};

class Ingress : public testing::TestWithParam<IngressCase> {};

TEST_P(Ingress, AnswersAsTheRunnersInterfaceDoes) {
    GetParam().check(answer(GetParam().packet()));
}

// Two thousand hex digits make 1,000 bytes of 0xaa. With a 20-byte IPv4 header that is 1,020
// bytes, too long to be quoted whole in a 576-byte ICMPv4 error, yet short enough to fit whole in
// an ICMPv6 one.
const Bytes kLongPayload = test::from_hex(std::string(2 * 1000, 'a'));

INSTANTIATE_TEST_SUITE_P(
    Rows, Ingress,
    testing::Values(
        IngressCase{"PingToAnyAddressIsAnsweredFromIt", [] { return ping4(kClient4, Ipv4Address(192, 0, 2, 7)); },
                    [](const auto& sent) { expect_echo_reply4(sent, Ipv4Address(192, 0, 2, 7)); }},
        IngressCase{"PingToBroadcastIsAnsweredFromTheFirstAddress",
                    [] { return ping4(kClient4, Ipv4Address::broadcast()); },
                    [](const auto& sent) { expect_echo_reply4(sent, Ipv4Address(0, 0, 0, 1)); }},
        IngressCase{"PingToAllHostsIsNotAnswered", [] { return ping4(kClient4, Ipv4Address(224, 0, 0, 1)); },
                    expect_nothing},
        IngressCase{"PingFromUnspecifiedIsNotAnswered",
                    [] { return ping4(Ipv4Address::unspecified(), Ipv4Address(192, 0, 2, 7)); }, expect_nothing},
        IngressCase{"PingFromMulticastIsDropped",
                    [] { return ping4(Ipv4Address(224, 0, 0, 9), Ipv4Address(192, 0, 2, 7)); }, expect_nothing},
        IngressCase{"PingToOtherMulticastIsDropped", [] { return ping4(kClient4, Ipv4Address(239, 1, 2, 3)); },
                    expect_nothing},
        IngressCase{"Ping6ToAnyAddressIsAnsweredFromIt",
                    [] { return ping6(kClient6, Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99)); },
                    [](const auto& sent) { expect_echo_reply6(sent, Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99)); }},
        IngressCase{"Ping6ToAllNodesIsAnsweredFromLoopback",
                    [] { return ping6(kClient6, Ipv6Address(0xff02, 0, 0, 0, 0, 0, 0, 1)); },
                    [](const auto& sent) { expect_echo_reply6(sent, Ipv6Address::loopback()); }},
        IngressCase{"Ping6FromUnspecifiedIsDropped",
                    [] { return ping6(Ipv6Address::unspecified(), Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99)); },
                    expect_nothing},
        IngressCase{
            "UnknownProtocolOverIpv4GetsProtocolUnreachable",
            [] { return test::ip_packet(kClient4, Ipv4Address(192, 0, 2, 7), IpProtocol::Icmpv6, kLongPayload); },
            [](const auto& sent) {
                ASSERT_EQ(sent.size(), 1u);
                // 20 + 8 + the quoted 20-byte header and 528 bytes. The
                // quoted header keeps its own total length, so it is
                // read here byte by byte.
                const Bytes& reply = sent[0];
                ASSERT_EQ(reply.size(), 576u);
                const auto ip = then(Ipv4Packet::new_checked(reply),
                                     [](const Ipv4Packet& v) { return Ipv4Repr::parse(v, ChecksumCaps{}); });
                ASSERT_TRUE(ip.has_value());
                // The total of 576 bytes less the outer 20-byte header leaves 556 bytes of ICMP.
                // The error comes from the address the packet was sent to, as an echo reply would.
                EXPECT_EQ(*ip, (Ipv4Repr{Ipv4Address(192, 0, 2, 7), kClient4, IpProtocol::Icmp, 556, 64}));
                const auto icmp = std::span(reply).subspan(20);
                EXPECT_EQ(icmp[0], 3);  // destination unreachable
                EXPECT_EQ(icmp[1], 2);  // protocol unreachable
                // The sum runs over the message including its checksum field, and
                // internet_checksum returns it uncomplemented, so an intact message gives all
                // ones.
                EXPECT_EQ(internet_checksum(icmp), 0xffff);
                const Bytes request =
                    test::ip_packet(kClient4, Ipv4Address(192, 0, 2, 7), IpProtocol::Icmpv6, kLongPayload);
                // After the 8-byte ICMP header come 548 quoted bytes, which must match the start
                // of the request. The request is 1,020 bytes long, so the comparison stays within
                // it.
                EXPECT_TRUE(std::equal(icmp.begin() + 8, icmp.end(), request.begin()));
            }},
        IngressCase{"NextHeaderIcmpOverIpv6GetsParameterProblem",
                    [] {
                        // The ICMP for IPv4 has no meaning as an IPv6 next header, just as ICMPv6
                        // has none over IPv4 in the row before. Each family reports it with its
                        // own kind of error.
                        return test::ip_packet(kClient6, Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99), IpProtocol::Icmp,
                                               kLongPayload);
                    },
                    [](const auto& sent) {
                        ASSERT_EQ(sent.size(), 1u);
                        const auto parsed = test::parse_packet(sent[0]);
                        ASSERT_TRUE(parsed.has_value());
                        EXPECT_EQ(parsed->ip.src_addr(), IpAddress(Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99)));
                        const auto* icmp = std::get_if<Icmpv6Repr>(&parsed->transport);
                        ASSERT_NE(icmp, nullptr);
                        const auto* error = std::get_if<Icmpv6Repr::ParamProblem>(&icmp->message);
                        ASSERT_NE(error, nullptr);
                        EXPECT_EQ(error->reason, Icmpv6ParamProblem::UnrecognizedNxtHdr);
                        EXPECT_EQ(error->pointer, 40u);
                        // The payload is quoted in full here: 40 + 8 + 40 + 1,000 = 1,088 bytes
                        // stay below the 1,280 bytes that every IPv6 link carries, so nothing is
                        // cut off.
                        EXPECT_EQ(error->data.size(), kLongPayload.size());
                    }},
        IngressCase{"OrphanSynGetsResetAcknowledgingIt",
                    [] { return test::tcp_packet(kClient4, Ipv4Address(203, 0, 113, 10), syn(40000, 80, 5000)); },
                    [](const auto& sent) {
                        ASSERT_EQ(sent.size(), 1u);
                        const auto parsed = test::parse_packet(sent[0]);
                        ASSERT_TRUE(parsed.has_value());
                        EXPECT_EQ(parsed->ip.src_addr(), IpAddress(Ipv4Address(203, 0, 113, 10)));
                        EXPECT_EQ(parsed->ip.hop_limit(), 64);
                        const auto* tcp = std::get_if<TcpRepr>(&parsed->transport);
                        ASSERT_NE(tcp, nullptr);
                        EXPECT_EQ(tcp->control, SegmentControl::Rst);
                        // The SYN acknowledged nothing, so there is no number to take the reset's
                        // sequence from and it is zero.
                        EXPECT_EQ(tcp->seq_number, SeqNumber(0));
                        // A SYN occupies one sequence number, so the reset acknowledges 5000 + 1.
                        // The peer accepts a reset in reply to its SYN only if it acknowledges
                        // that SYN.
                        EXPECT_EQ(tcp->ack_number, SeqNumber(5001));
                        EXPECT_EQ(tcp->src_port, 80);
                        EXPECT_EQ(tcp->dst_port, 40000);
                    }},
        IngressCase{"StrayResetGetsNothing",
                    [] {
                        TcpRepr rst = syn(40000, 80, 5000);
                        // A reset must never be answered with a reset, or two ends without a
                        // connection could go on answering each other.
                        rst.control = SegmentControl::Rst;
                        // The segment size option belongs to a SYN, so it goes when the control
                        // flag changes.
                        rst.max_seg_size.reset();
                        return test::tcp_packet(kClient4, Ipv4Address(203, 0, 113, 10), rst);
                    },
                    expect_nothing},
        IngressCase{"SynFromUnspecifiedGetsNothing",
                    [] {
                        return test::tcp_packet(Ipv4Address::unspecified(), Ipv4Address(203, 0, 113, 10),
                                                syn(40000, 80, 5000));
                    },
                    expect_nothing},
        IngressCase{"SegmentWithBadChecksumGetsNothing",
                    [] {
                        Bytes packet = test::tcp_packet(kClient4, Ipv4Address(203, 0, 113, 10), syn(40000, 80, 5000));
                        // Offset 36 is the high byte of the TCP checksum: 20 bytes of IPv4 header,
                        // then 16 into the TCP header. The IPv4 checksum does not cover it, so the
                        // packet passes the IP layer and fails only at the TCP check. An intact
                        // copy would draw a reset.
                        packet[20 + 16] ^= 0x5a;
                        return packet;
                    },
                    expect_nothing},
        IngressCase{"Ipv4FragmentGetsNothing",
                    [] {
                        Bytes packet = ping4(kClient4, Ipv4Address(192, 0, 2, 7));
                        packet[6] = 0x20;  // more fragments
                        // The flag changed a byte under the header checksum. Without this the
                        // packet would be dropped for a bad checksum, and the row would pass
                        // without showing anything about fragments.
                        fix_ipv4_checksum(packet);
                        return packet;
                    },
                    expect_nothing},
        IngressCase{"OtherVersionGetsNothing",
                    [] {
                        Bytes packet = ping4(kClient4, Ipv4Address(192, 0, 2, 7));
                        // The high four bits are the version, now 5. The low four still give a
                        // header of five words, so only the version has been changed.
                        packet[0] = 0x55;
                        return packet;
                    },
                    expect_nothing},
        IngressCase{"TruncatedPacketGetsNothing",
                    [] {
                        // Claims to be IPv4 with a 20-byte header and 40 bytes in total, but ends
                        // after four bytes, before the header is complete.
                        return Bytes{0x45, 0, 0, 40};
                    },
                    expect_nothing}),
    [](const testing::TestParamInfo<IngressCase>& info) { return info.param.name; });

TEST(InterfaceIngress, AnEmptyPacketIsConsumedAndCountsForNothing) {
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    device.push({});
    // False although a packet was taken, unlike the malformed packets in `answer`, for which the
    // poll reports progress. The receive that follows shows that the empty packet is gone and will
    // not be met again.
    EXPECT_FALSE(iface.poll(instant_at(0), device, sockets));
    EXPECT_FALSE(device.receive().has_value());
}

TEST(InterfaceIngress, WithoutAnyIpOnlyOwnAddressesAreAccepted) {
    // No routes are added here, which the last part of the test depends on. The echo sequence
    // numbers 1 to 5 tell the requests apart.
    Interface iface(1504, 1);
    const std::vector<IpCidr> addresses = {IpCidr(Ipv4Address(10, 0, 0, 1), 24)};
    iface.set_addresses(addresses);
    SocketSet sockets;
    MemoryDevice device;
    const Ipv4Address peer(10, 0, 0, 2);
    device.push(
        test::icmpv4_packet(peer, Ipv4Address(10, 0, 0, 1), Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 1, kPingData}}));
    device.push(
        test::icmpv4_packet(peer, Ipv4Address(10, 0, 0, 9), Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 2, kPingData}}));
    // The subnet broadcast is accepted and answered from the first address.
    device.push(
        test::icmpv4_packet(peer, Ipv4Address(10, 0, 0, 255), Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 3, kPingData}}));
    // A request from the subnet broadcast is dropped.
    device.push(test::icmpv4_packet(Ipv4Address(10, 0, 0, 255), Ipv4Address(10, 0, 0, 1),
                                    Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 4, kPingData}}));
    // One poll works through all four waiting packets.
    iface.poll(instant_at(0), device, sockets);
    const auto sent = device.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& packet : sent) {
        const auto parsed = test::parse_packet(packet);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->ip.src_addr(), IpAddress(Ipv4Address(10, 0, 0, 1)));
    }
    // With any-IP on, an address the routes do not lead to ourselves is
    // still refused: there is no route at all here.
    iface.set_any_ip(true);
    device.push(
        test::icmpv4_packet(peer, Ipv4Address(10, 0, 0, 9), Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 5, kPingData}}));
    iface.poll(instant_at(0), device, sockets);
    EXPECT_TRUE(device.take_sent().empty());
}

TEST(InterfaceEgress, Ipv4OverTheMtuIsDroppedButIpv6IsSent) {
    Interface iface = runner_interface(1504);
    SocketSet sockets;
    MemoryDevice device(1504);
    // Echo replies of 1,600 bytes: 20 + 8 + 1,572 and 40 + 8 + 1,552.
    const Bytes data4(1572, 0x11);
    const Bytes data6(1552, 0x22);
    device.push(ping4(kClient4, Ipv4Address(192, 0, 2, 7), data4));
    device.push(ping6(kClient6, Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 0x99), data6));
    // Created before the poll because it has to be there when the line is written.
    platform::logging::TestSink sink("debug");
    iface.poll(instant_at(0), device, sockets);
    EXPECT_EQ(sink.count("tarnip::iface::interface",
                         "Enable the `proto-ipv4-fragmentation` feature for fragmentation support."),
              1u);
    const auto sent = device.take_sent();
    // Both requests are themselves 1,600 bytes long and were still taken in: the size rule applies
    // to what is sent, not to what is received.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1600u);
    // The version in the first four bits shows which of the two replies got through.
    EXPECT_EQ(sent[0][0] >> 4, 6);
}

// A socket listening for one peer on port `port` of 203.0.113.10, taken to
// ESTABLISHED through the interface, with `data` queued to send.
struct Connection {
    iface::SocketHandle handle;
    // Identifies the connection in the checks, since the local address and port are the same for
    // every socket made by `establish`.
    std::uint16_t peer_port;
};

// Plays the client's side of the handshake at instant 0: SYN, reading the SYN-ACK, then the ACK.
// It expects exactly one packet after the SYN and none after the ACK, so call it only while no
// other socket has something to send and the device holds no packets from before. Each call needs
// a different peer port, because the socket listens for that one remote endpoint.
Connection establish(Interface& iface, SocketSet& sockets, MemoryDevice& device, std::uint16_t peer_port) {
    const Ipv4Address local(203, 0, 113, 10);
    TcpSocket socket(RingBuffer(65535), RingBuffer(65535));
    // With Nagle off, a few bytes go out at once even while earlier data is unacknowledged.
    socket.set_nagle_enabled(false);
    // Gives an idle connection an instant to wait for, which the poll time tests count on.
    socket.set_keep_alive(std::chrono::seconds(28));
    EXPECT_TRUE(
        socket.listen_for(IpListenEndpoint{IpAddress(local), 80}, IpListenEndpoint{IpAddress(kClient4), peer_port})
            .has_value());
    const auto handle = sockets.add(std::move(socket));
    device.push(test::tcp_packet(kClient4, local, syn(peer_port, 80, 1000)));
    iface.poll(instant_at(0), device, sockets);
    const auto sent = device.take_sent();
    EXPECT_EQ(sent.size(), 1u);
    // The size check above does not stop the function, because a function that returns a value
    // cannot use ASSERT. With no packet sent, `at` throws and fails the test instead of reading
    // past the end.
    const auto parsed = test::parse_packet(sent.at(0));
    const auto& syn_ack = std::get<TcpRepr>(parsed->transport);
    TcpRepr ack;
    ack.src_port = peer_port;
    ack.dst_port = 80;
    // One past the SYN's 1000, as the SYN itself used up that number. The interface picks its own
    // initial number, so the acknowledgement has to be derived from the SYN-ACK.
    ack.seq_number = SeqNumber(1001);
    ack.ack_number = syn_ack.seq_number + 1;
    ack.window_len = 65535;
    device.push(test::tcp_packet(kClient4, local, ack));
    iface.poll(instant_at(0), device, sockets);
    EXPECT_TRUE(device.take_sent().empty());
    EXPECT_EQ(sockets.get(handle).state(), socket::tcp::TcpState::Established);
    return {handle, peer_port};
}

TEST(InterfaceEgress, AfterARefusedTokenTheNextSocketSendsOnTheNextPoll) {
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    const auto first = establish(iface, sockets, device, 40001);
    const auto second = establish(iface, sockets, device, 40002);
    const Bytes data = {1, 2, 3, 4};
    ASSERT_TRUE(sockets.get_mut(first.handle).send_slice(data).has_value());
    ASSERT_TRUE(sockets.get_mut(second.handle).send_slice(data).has_value());

    // A sent packet's destination port is the peer port, which tells the connections apart.
    const auto sent_to = [](const Bytes& packet) {
        const auto parsed = test::parse_packet(packet);
        return std::get<TcpRepr>(parsed->transport).dst_port;
    };
    // The first socket uses up the only token. The second is refused one and must keep its data
    // for a later poll.
    device.limit_tokens(1);
    platform::logging::TestSink sink("debug");
    // The poll still reports progress, since one socket did send.
    EXPECT_TRUE(iface.poll(instant_at(1000), device, sockets));
    EXPECT_EQ(sink.count("tarnip::iface::interface", "failed to transmit IP: device exhausted"), 1u);
    auto sent = device.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_to(sent[0]), 40001);

    device.limit_tokens(std::nullopt);
    EXPECT_TRUE(iface.poll(instant_at(2000), device, sockets));
    sent = device.take_sent();
    // Only the refused socket sends now. The first has nothing new, and its unacknowledged segment
    // is not yet due for retransmission.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_to(sent[0]), 40002);
}

// Five hundred listeners that wait for a SYN among four connections: a
// poll asks only the sockets due, in slot order, and the earliest instant
// is what asking every socket would give.
TEST(InterfaceEgress, AmongManyIdleSocketsOnlyTheDueOnesSendInSlotOrder) {
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    std::vector<Connection> connections;
    for (std::uint16_t port = 40001; port <= 40004; ++port) {
        connections.push_back(establish(iface, sockets, device, port));
    }
    for (std::uint16_t port = 1; port <= 500; ++port) {
        // These sockets never carry data, so tiny buffers keep five hundred of them cheap.
        TcpSocket idle(RingBuffer(64), RingBuffer(64));
        // The peer ports 1 to 500 do not overlap with 40001 to 40004, so no packet of the test
        // reaches a listener.
        ASSERT_TRUE(idle.listen_for(IpListenEndpoint{IpAddress(Ipv4Address(203, 0, 113, 10)), 80},
                                    IpListenEndpoint{IpAddress(kClient4), port})
                        .has_value());
        sockets.add(std::move(idle));
    }
    // The plain reference for next_poll_at: it asks all 504 sockets and keeps the earliest answer.
    // The 1504 must equal the interface's MTU, or the two could disagree for a reason that has
    // nothing to do with the schedule.
    const auto every_socket = [&](stack_time::StackInstant now) {
        std::optional<stack_time::StackInstant> earliest;
        sockets.for_each([&](const TcpSocket& socket, const iface::SocketMeta&) {
            const auto at = socket.next_poll(now, 1504);
            // A socket that wants to be polled now counts as `now`, so at 20 it gives 20. One that
            // waits for no time gives an empty value and is passed over, as the idle listeners
            // are.
            const auto wanted = at.is_now() ? std::optional(now) : at.instant();
            if (wanted && (!earliest || *wanted < *earliest)) earliest = wanted;
        });
        return earliest;
    };
    const auto ports = [](const std::vector<Bytes>& sent) {
        std::vector<std::uint16_t> out;
        for (const Bytes& packet : sent) {
            out.push_back(std::get<TcpRepr>(test::parse_packet(packet)->transport).dst_port);
        }
        return out;
    };

    const Bytes data = {1, 2, 3};
    // Data is queued on the fourth connection before the second. That the packets then leave for
    // 40002 before 40004 shows that slot order decides, not the order in which the sockets became
    // due.
    ASSERT_TRUE(sockets.get_mut(connections[3].handle).send_slice(data).has_value());
    ASSERT_TRUE(sockets.get_mut(connections[1].handle).send_slice(data).has_value());
    EXPECT_EQ(iface.next_poll_at(instant_at(10), sockets), instant_at(10));
    iface.poll(instant_at(10), device, sockets);
    EXPECT_EQ(ports(device.take_sent()), (std::vector<std::uint16_t>{40002, 40004}));

    // Next: the retransmission of the two unacknowledged segments.
    const auto next = iface.next_poll_at(instant_at(20), sockets);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next, every_socket(instant_at(20)));
    EXPECT_GT(*next, instant_at(20));
    // One microsecond early nothing may leave, so the reported instant is exact and not merely a
    // lower bound.
    iface.poll(*next - std::chrono::microseconds(1), device, sockets);
    EXPECT_TRUE(device.take_sent().empty());

    // A removed socket is not asked again.
    sockets.remove(connections[3].handle);
    iface.poll(*next, device, sockets);
    // Both retransmissions were due at this instant, but the socket of 40004 has been removed, so
    // its entry must no longer lead to a send.
    EXPECT_EQ(ports(device.take_sent()), (std::vector<std::uint16_t>{40002}));
    // The retransmission has moved the remaining socket's timer, and the schedule must have
    // followed it.
    EXPECT_EQ(iface.next_poll_at(*next, sockets), every_socket(*next));
}

// In-order data whose payload fits the receive buffer is copied there as its
// checksum is summed, before the socket has looked at anything else (from
// 2,048 bytes on; a shorter payload is checked first). A segment that then
// fails its check must leave no trace: nothing readable, RCV.NXT, timers and
// poll time as they were, nothing sent, the same trace line as any malformed
// segment and no line about its options; the right segment afterwards is
// taken whole. One row per kind of damage, and one each for out-of-order
// data and a short payload, which are checked before anything is copied.
struct DamagedSegmentCase {
    std::string name;
    // Chooses the path: 4,000 bytes are copied while being summed, 1,200 are summed before any
    // copy.
    std::size_t payload_bytes;
    // The gap between RCV.NXT and the segment's first byte. Zero is in order; 500 leaves a hole,
    // so the data can be held but not read.
    std::uint32_t seq_offset;
    // The byte to flip: `at` bytes into the payload, or into the TCP header.
    bool in_payload;
    std::size_t at;
};

class InterfaceDamagedSegment : public testing::TestWithParam<DamagedSegmentCase> {};

TEST_P(InterfaceDamagedSegment, LeavesTheSocketAsItWasAndTheRightOneIsTaken) {
    const DamagedSegmentCase& c = GetParam();
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    const auto connection = establish(iface, sockets, device, 40001);
    const Ipv4Address local(203, 0, 113, 10);
    // The reference is kept through all the polls below, so no socket may be added to or removed
    // from the set in this test.
    const TcpSocket& socket = sockets.get(connection.handle);
    // This is 1001, one past the peer's SYN. The expected acknowledgements are derived from it.
    const SeqNumber rcv_nxt = socket.receive_next();

    const Bytes payload = test::pattern(c.payload_bytes, 7);
    TcpRepr data;
    data.src_port = 40001;
    data.dst_port = 80;
    data.control = SegmentControl::Psh;
    data.seq_number = rcv_nxt + c.seq_offset;
    // Acknowledges exactly what was sent, so apart from the flipped byte nothing about the segment
    // gives a reason to refuse it.
    data.ack_number = socket.send_next();
    data.window_len = 65535;
    // Clamped when parsed, with a debug line: only for a segment that
    // verified.
    data.window_scale = 15;
    data.payload = payload;
    const Bytes good = test::tcp_packet(kClient4, local, data);
    Bytes bad = good;
    // Skips the 20-byte IPv4 header and, for payload damage, the TCP header with its options: 600
    // into the payload is byte 20 + header_len + 600, while 16 into the header is byte 36.
    // Changing a single byte always changes a ones' complement sum, because the difference is at
    // most 0xff00 and so never a multiple of 0xffff. No row can slip through the check.
    bad.at(20 + (c.in_payload ? data.header_len() : 0) + c.at) ^= 0x5a;

    // Taken before the damaged segment arrives and compared at the same instant afterwards, so a
    // difference can come only from that segment.
    const auto poll_at = socket.next_poll(instant_at(1), 1504);
    platform::logging::TestSink sink("trace");
    device.push(bad);
    iface.poll(instant_at(1), device, sockets);
    EXPECT_TRUE(device.take_sent().empty());
    EXPECT_EQ(sink.count("tarnip::iface::interface::tcp",
                         "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)"),
              1u);
    // The options may be interpreted only after the checksum has passed, so the clamping line must
    // not appear yet. The sink goes on counting, and the right segment later brings the total to
    // one.
    EXPECT_EQ(sink.count("tarnip::wire::tcp", "parsed window scaling factor >14, setting to 14"), 0u);
    EXPECT_EQ(socket.receive_next(), rcv_nxt);
    EXPECT_EQ(socket.recv_queue(), 0u);
    EXPECT_TRUE(socket.assembler().is_empty());
    EXPECT_TRUE(socket.ack_delay_timer().is_idle());
    EXPECT_EQ(socket.next_poll(instant_at(1), 1504), poll_at);
    // No packet arrives here. An acknowledgement left pending by the damaged segment gets a second
    // chance to show itself.
    iface.poll(instant_at(100'000), device, sockets);
    EXPECT_TRUE(device.take_sent().empty());

    // The same sequence number and payload again. Had the damaged copy advanced RCV.NXT or been
    // held, this would be treated as a duplicate.
    device.push(good);
    iface.poll(instant_at(200'000), device, sockets);
    EXPECT_EQ(sink.count("tarnip::wire::tcp", "parsed window scaling factor >14, setting to 14"), 1u);
    // Gathers what two polls send, because the acknowledgement leaves at once for data beyond a
    // gap but only after a delay for data in order. In both cases there must be exactly one.
    const std::vector<Bytes> sent = [&] {
        auto now = device.take_sent();
        iface.poll(instant_at(400'000), device, sockets);  // past the delayed ACK
        auto later = device.take_sent();
        now.insert(now.end(), later.begin(), later.end());
        return now;
    }();
    ASSERT_EQ(sent.size(), 1u);
    const auto ack = std::get<TcpRepr>(test::parse_packet(sent[0])->transport);
    if (c.seq_offset == 0) {
        // For the 4,000-byte rows this is 1001 + 4000 = 5001.
        EXPECT_EQ(socket.receive_next(), rcv_nxt + payload.size());
        EXPECT_EQ(ack.ack_number, rcv_nxt + payload.size());
        // One byte larger than the payload, so a surplus byte in the receive buffer would be read
        // too and make the comparison fail.
        Bytes read(payload.size() + 1);
        const auto n = sockets.get_mut(connection.handle).recv_slice(read);
        ASSERT_TRUE(n.has_value());
        read.resize(*n);
        EXPECT_EQ(read, payload);
    } else {
        // Held beyond a gap and acknowledged at once with its SACK block.
        EXPECT_EQ(socket.receive_next(), rcv_nxt);
        // The acknowledgement stays at 1001, since the 500 missing bytes come first.
        EXPECT_EQ(ack.ack_number, rcv_nxt);
        // The range beyond the gap is recorded, so the data was kept and not dropped.
        EXPECT_FALSE(socket.assembler().is_empty());
    }
}

// The last payload byte is found wrong only when the whole payload has been summed, the latest
// moment to undo a copy. The two header rows leave the payload intact: one damages the checksum
// itself, the other the window field that it covers.
INSTANTIATE_TEST_SUITE_P(Rows, InterfaceDamagedSegment,
                         testing::Values(DamagedSegmentCase{"PayloadByte", 4000, 0, true, 600},
                                         DamagedSegmentCase{"LastPayloadByte", 4000, 0, true, 3999},
                                         DamagedSegmentCase{"ChecksumField", 4000, 0, false, 16},
                                         DamagedSegmentCase{"WindowField", 4000, 0, false, 14},
                                         DamagedSegmentCase{"OutOfOrderPayloadByte", 4000, 500, true, 600},
                                         DamagedSegmentCase{"ShortPayloadByte", 1200, 0, true, 600}),
                         [](const testing::TestParamInfo<DamagedSegmentCase>& info) { return info.param.name; });

TEST(InterfacePollTimes, FollowTheSocketsThatWaitForATime) {
    Interface iface = runner_interface();
    SocketSet sockets;
    MemoryDevice device;
    // Without sockets there is nothing to wait for. An empty value means no deadline, which
    // differs from a delay of zero.
    EXPECT_EQ(iface.next_poll_at(instant_at(0), sockets), std::nullopt);
    EXPECT_EQ(iface.next_poll_delay(instant_at(0), sockets), std::nullopt);

    const auto connection = establish(iface, sockets, device, 40001);
    // Established and idle: the keep-alive or idle timer is the next instant.
    const auto idle = iface.next_poll_at(instant_at(0), sockets);
    ASSERT_TRUE(idle.has_value());
    EXPECT_GT(*idle, instant_at(0));
    // An instant already past gives a delay of zero, never a negative one.
    EXPECT_EQ(iface.next_poll_delay(*idle + std::chrono::seconds(1), sockets), stack_time::StackDuration::zero());

    const Bytes data = {1, 2, 3};
    ASSERT_TRUE(sockets.get_mut(connection.handle).send_slice(data).has_value());
    // Queued data makes the socket due at whatever instant is asked about, ahead of its keep-alive
    // timer.
    EXPECT_EQ(iface.next_poll_at(instant_at(5), sockets), instant_at(5));
    EXPECT_EQ(iface.next_poll_delay(instant_at(5), sockets), stack_time::StackDuration::zero());
}

struct SourceCase {
    std::string name;
    // The order matters: when the rules find two addresses equal, the earlier one is chosen.
    std::vector<IpCidr> addresses;
    Ipv6Address dst;
    Ipv6Address expected;
};

class SourceSelection : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceSelection, PicksTheAddressTheRulesPrefer) {
    EXPECT_EQ(iface::select_ipv6_source(GetParam().addresses, GetParam().dst), GetParam().expected);
}

// The two global addresses agree in their first 32 bits and differ in the third group, 1 against
// 2, which has 14 more leading bits in common. The prefix rows are built on these 46 shared bits.
const Ipv6Address kGlobalA{0x2001, 0xdb8, 1, 0, 0, 0, 0, 1};
const Ipv6Address kGlobalB{0x2001, 0xdb8, 2, 0, 0, 0, 0, 1};
const Ipv6Address kLinkLocal{0xfe80, 0, 0, 0, 0, 0, 0, 1};
const Ipv6Address kUla{0xfd00, 0, 0, 0, 0, 0, 0, 1};

// For 2001:db8:2::9 the address kGlobalA shares 46 bits and kGlobalB at least its full 64, so
// kGlobalB wins. With prefixes of 16 both counts are cut to 16 and the first listed, kGlobalA, is
// taken. In the last row both addresses have the same scope, so the shared prefix decides: 48 bits
// for kUla against none for kGlobalA.
INSTANTIATE_TEST_SUITE_P(
    Rows, SourceSelection,
    testing::Values(
        SourceCase{
            "LoopbackOnlyAnswersLoopback", {IpCidr(Ipv6Address::loopback(), 0)}, kGlobalA, Ipv6Address::loopback()},
        SourceCase{
            "NoIpv6AddressAnswersLoopback", {IpCidr(Ipv4Address(10, 0, 0, 1), 8)}, kGlobalA, Ipv6Address::loopback()},
        SourceCase{"DestinationLoopbackAnswersLoopback",
                   {IpCidr(kGlobalA, 64)},
                   Ipv6Address::loopback(),
                   Ipv6Address::loopback()},
        SourceCase{"TheDestinationItselfWins", {IpCidr(kGlobalA, 64), IpCidr(kGlobalB, 64)}, kGlobalB, kGlobalB},
        SourceCase{"LinkLocalDestinationTakesLinkLocal",
                   {IpCidr(kGlobalA, 64), IpCidr(kLinkLocal, 64)},
                   Ipv6Address(0xfe80, 0, 0, 0, 0, 0, 0, 9),
                   kLinkLocal},
        SourceCase{"GlobalDestinationPrefersGlobalScope",
                   {IpCidr(kLinkLocal, 64), IpCidr(kGlobalA, 64)},
                   Ipv6Address(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9),
                   kGlobalA},
        SourceCase{"LongerSharedPrefixWins",
                   {IpCidr(kGlobalA, 64), IpCidr(kGlobalB, 64)},
                   Ipv6Address(0x2001, 0xdb8, 2, 0, 0, 0, 0, 9),
                   kGlobalB},
        SourceCase{"SharedBitsCountOnlyUpToThePrefix",
                   {IpCidr(kGlobalA, 16), IpCidr(kGlobalB, 16)},
                   Ipv6Address(0x2001, 0xdb8, 2, 0, 0, 0, 0, 9),
                   kGlobalA},
        SourceCase{"UniqueLocalAndGlobalShareAScope",
                   {IpCidr(kUla, 48), IpCidr(kGlobalA, 64)},
                   Ipv6Address(0xfd00, 0, 0, 5, 0, 0, 0, 9),
                   kUla}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(InterfaceRandom, WithoutASeedTheStateComesFromTheSystemGenerator) {
    Interface first(1504);
    Interface second(1504);
    // The two are built alike and must still differ, so the state cannot come from a constant or
    // from the MTU.
    EXPECT_NE(first.context().rand.next_u32(), second.context().rand.next_u32());
    Interface seeded(1504, 9);
    // Equal first numbers show that the seed is passed on unchanged and that construction draws
    // nothing from the generator.
    EXPECT_EQ(seeded.context().rand.next_u32(), socket::tcp::StackRandom(9).next_u32());
}

TEST(SourceSelectionDeath, AnUnspecifiedDestinationStopsTheProgram) {
    const std::vector<IpCidr> addresses = {IpCidr(kGlobalA, 64)};
    // The expected text is a regular expression, so the parentheses of the message have to be
    // escaped.
    EXPECT_DEATH(iface::select_ipv6_source(addresses, Ipv6Address::unspecified()),
                 "assertion failed: !dst_addr.is_unspecified\\(\\)");
}

TEST(InterfaceDeath, AMulticastAddressCannotBeAnInterfaceAddress) {
    Interface iface(1504, 1);
    const std::vector<IpCidr> addresses = {IpCidr(Ipv4Address(224, 0, 0, 1), 4)};
    // The check is made when the addresses are set, so a multicast address never gets as far as
    // being used as a source.
    EXPECT_DEATH(iface.set_addresses(addresses), "IP address 224.0.0.1 is not unicast");
}

// The first route expires and is the more specific one, so the same lookup can be repeated on both
// sides of its expiry.
TEST(RouteTable, LongestPrefixWinsThenTheLaterEntryAndExpiredRoutesAreSkipped) {
    iface::RouteTable table;
    const Ipv4Address a(10, 0, 0, 1);
    const Ipv4Address b(10, 0, 0, 2);
    ASSERT_TRUE(table.add({IpCidr(Ipv4Address(10, 1, 0, 0), 16), a, instant_at(100)}).has_value());
    ASSERT_TRUE(table.add({IpCidr(Ipv4Address(10, 0, 0, 0), 8), b, std::nullopt}).has_value());
    // The table holds two routes. A third is refused with an error and the first two stay as they
    // were, which the lookups below rely on.
    EXPECT_EQ(table.add({IpCidr(Ipv4Address(10, 2, 0, 0), 16), b, std::nullopt}).error(), iface::RouteTableFull{});

    EXPECT_EQ(table.next_hop(Ipv4Address(10, 1, 2, 3), instant_at(100)), IpAddress(a));
    EXPECT_EQ(table.next_hop(Ipv4Address(10, 1, 2, 3), instant_at(101)), IpAddress(b));
    EXPECT_EQ(table.next_hop(Ipv4Address(10, 9, 9, 9), instant_at(0)), IpAddress(b));
    EXPECT_EQ(table.next_hop(Ipv4Address(11, 0, 0, 1), instant_at(0)), std::nullopt);
    // IPv4 routes never match an IPv6 destination, however short their prefix.
    EXPECT_EQ(table.next_hop(Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), instant_at(0)), std::nullopt);

    // A fresh table, because the first is full.
    iface::RouteTable equal;
    ASSERT_TRUE(equal.add({IpCidr(Ipv4Address(10, 0, 0, 0), 8), a, std::nullopt}).has_value());
    ASSERT_TRUE(equal.add({IpCidr(Ipv4Address(10, 0, 0, 0), 8), b, std::nullopt}).has_value());
    EXPECT_EQ(equal.next_hop(Ipv4Address(10, 1, 1, 1), instant_at(0)), IpAddress(b));
}

TEST(RouteTable, ADefaultRouteReplacesTheDefaultRouteOfItsFamily) {
    iface::RouteTable table;
    // Two layers of result: the outer one says whether the route was stored, the inner one holds
    // the route it replaced. It is empty here, as there was none before.
    EXPECT_EQ(table.add_default_route(Ipv4Address(0, 0, 0, 1)).value(), std::nullopt);
    EXPECT_EQ(table.add_default_route(Ipv6Address::loopback()).value(), std::nullopt);
    const auto replaced = table.add_default_route(Ipv4Address(0, 0, 0, 2));
    ASSERT_TRUE(replaced.has_value());
    ASSERT_TRUE(replaced->has_value());
    EXPECT_EQ((*replaced)->via_router, IpAddress(Ipv4Address(0, 0, 0, 1)));
    // Still two, one for each family. As the table holds no more than two, a second IPv4 default
    // route could not have been added next to the first.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.next_hop(Ipv4Address(192, 0, 2, 7), instant_at(0)), IpAddress(Ipv4Address(0, 0, 0, 2)));
    EXPECT_EQ(table.next_hop(Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), instant_at(0)),
              IpAddress(Ipv6Address::loopback()));
}

TEST(RouteTableDeath, ANonUnicastLookupStopsTheProgram) {
    iface::RouteTable table;
    // The table is empty, so the address is checked before any route is looked at. Callers must
    // sort out broadcast and multicast destinations before asking for a next hop.
    EXPECT_DEATH((void)table.next_hop(Ipv4Address::broadcast(), instant_at(0)),
                 "assertion failed: addr.is_unicast\\(\\)");
}

}  // namespace
}  // namespace korvane::tcpip
