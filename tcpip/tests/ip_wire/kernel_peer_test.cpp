// The Linux kernel as the independent codec: packets the emitters write go
// into a TUN device and get the kernel's answers (echo replies, a SYN|ACK,
// SACK-bearing ACKs, data cut to the MSS we announced), and the kernel's
// own packets (SYNs, ICMP errors, MLD reports, neighbour solicitations)
// parse or are refused as the stack defines. Each test runs in a network
// namespace of its own; everything the tests write is also captured and
// read back with tshark.
#include "../../../platform/tests/support/temp_folder.hpp"
#include "support/kernel_namespace.hpp"
#include "support/packets.hpp"
#include "support/pcap_file.hpp"
#include "support/tshark.hpp"

#include "tcpip/ip_wire/byte_order.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <deque>

namespace korvane::tcpip::ip_wire {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// The kernel's side of the TUN device and the remote prefixes routed into
// it, from which the tests' packets come.
const Ipv4Address kKernel4(198, 18, 0, 2);
const Ipv6Address kKernel6(0xfd00, 5, 0, 0, 0, 0, 0, 2);
const Ipv4Address kRemote4(203, 0, 113, 10);
const Ipv6Address kRemote6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10);
constexpr auto kWait = 5s;

class KernelPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = test::KernelNamespace::create();
        if (!made) {
            if (made.error().skip) {
                GTEST_SKIP() << made.error().reason;
            }
            FAIL() << made.error().reason;
        }
        ns_ = std::move(*made);
        auto tun = ns_->open_tun("kt0");
        ASSERT_TRUE(tun) << tun.error();
        tun_.emplace(std::move(*tun));
        // ARP on lets the kernel send MLD reports for the groups it joins.
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"link", "set", "kt0", "arp", "on", "mtu", "1500", "up"},
                 {"addr", "add", "198.18.0.2/15", "dev", "kt0"},
                 {"-6", "addr", "add", "fd00:5::2/64", "dev", "kt0", "nodad"},
                 {"route", "add", "203.0.113.0/24", "dev", "kt0"},
                 {"-6", "route", "add", "2001:db8:5::/64", "dev", "kt0"},
             }) {
            auto done = ns_->ip(command);
            ASSERT_TRUE(done) << done.error();
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        capture_path_ = (capture_folder_.path() / (std::string(info->name()) + ".pcap")).string();
        capture_.emplace(capture_path_);
    }

    void TearDown() override {
        if (!capture_) {
            return;
        }
        capture_->close();
        if (sent_ > 0) {
            for (const std::string& problem : test::tshark_problems(test::read_with_tshark(capture_path_))) {
                ADD_FAILURE() << capture_path_ << ": " << problem;
            }
        }
    }

    void send(std::span<const std::uint8_t> packet) {
        capture_->write(packet);
        ++sent_;
        auto written = tun_->write(packet);
        ASSERT_TRUE(written) << written.error();
    }

    // The next packet from the kernel that parses (checksums verified) and
    // that `wanted` accepts.
    std::optional<test::ParsedPacket> receive(const std::function<bool(const test::ParsedPacket&)>& wanted) {
        std::optional<test::ParsedPacket> found;
        const auto packet = tun_->read_until(
            [&](std::span<const std::uint8_t> bytes) {
                received_.emplace_back(bytes.begin(), bytes.end());
                auto parsed = test::parse_packet(received_.back());
                if (parsed && wanted(*parsed)) {
                    found = *parsed;
                    return true;
                }
                return false;
            },
            kWait);
        return packet ? found : std::nullopt;
    }

    test::Fd listener(int family, std::uint16_t port) {
        auto fd = ns_->socket(family, SOCK_STREAM | SOCK_NONBLOCK);
        EXPECT_TRUE(fd) << fd.error();
        const IpAddress address = family == AF_INET ? IpAddress(kKernel4) : IpAddress(kKernel6);
        const test::SocketAddress local = test::socket_address({address, port});
        EXPECT_EQ(bind(fd->get(), local.get(), local.length), 0) << std::strerror(errno);
        EXPECT_EQ(listen(fd->get(), 4), 0);
        return std::move(*fd);
    }

    std::unique_ptr<test::KernelNamespace> ns_;
    std::optional<test::TunDevice> tun_;
    test_support::TempFolder capture_folder_;
    std::optional<test::PcapFile> capture_;
    std::string capture_path_;
    std::size_t sent_ = 0;
    // Keeps the bytes parsed packets borrow.
    std::deque<Bytes> received_;
};

const TcpRepr* tcp_of(const test::ParsedPacket& packet) {
    return std::get_if<TcpRepr>(&packet.transport);
}

// A UDP datagram (RFC 768) with its checksum, for provoking ICMP errors;
// the stack's own formats have no UDP.
Bytes udp_datagram(const IpAddress& src, const IpAddress& dst, std::uint16_t src_port, std::uint16_t dst_port,
                   std::size_t payload_len) {
    Bytes udp(8 + payload_len, 0x61);
    write_u16(udp, 0, src_port);
    write_u16(udp, 2, dst_port);
    write_u16(udp, 4, static_cast<std::uint16_t>(udp.size()));
    write_u16(udp, 6, 0);
    std::uint16_t sum =
        checksum_for(pseudo_header_sum(src, dst, IpProtocol::Udp, static_cast<std::uint32_t>(udp.size())), udp);
    write_u16(udp, 6, sum == 0 ? 0xffff : sum);
    return test::ip_packet(src, dst, IpProtocol::Udp, udp);
}

TEST_F(KernelPeer, EchoRequestsGetReplies) {
    static const std::uint8_t data[] = "the quick brown fox jumps over the lazy dog 0123456789";
    send(test::icmpv4_packet(kRemote4, kKernel4, {Icmpv4Repr::EchoRequest{0x7a31, 1, data}}));
    const auto reply4 = receive([](const test::ParsedPacket& p) {
        const auto* icmp = std::get_if<Icmpv4Repr>(&p.transport);
        return icmp != nullptr && std::holds_alternative<Icmpv4Repr::EchoReply>(icmp->message);
    });
    ASSERT_TRUE(reply4) << "no ICMPv4 echo reply";
    EXPECT_EQ(reply4->ip.src_addr(), IpAddress(kKernel4));
    EXPECT_EQ(reply4->ip.dst_addr(), IpAddress(kRemote4));
    const auto& echo4 = std::get<Icmpv4Repr::EchoReply>(std::get<Icmpv4Repr>(reply4->transport).message);
    EXPECT_EQ(echo4.ident, 0x7a31);
    EXPECT_EQ(echo4.seq_no, 1);
    EXPECT_TRUE(std::ranges::equal(echo4.data, std::span(data)));

    send(test::icmpv6_packet(kRemote6, kKernel6, {Icmpv6Repr::EchoRequest{0x7a32, 2, data}}));
    const auto reply6 = receive([](const test::ParsedPacket& p) {
        const auto* icmp = std::get_if<Icmpv6Repr>(&p.transport);
        return icmp != nullptr && std::holds_alternative<Icmpv6Repr::EchoReply>(icmp->message);
    });
    ASSERT_TRUE(reply6) << "no ICMPv6 echo reply";
    EXPECT_EQ(reply6->ip.src_addr(), IpAddress(kKernel6));
    const auto& echo6 = std::get<Icmpv6Repr::EchoReply>(std::get<Icmpv6Repr>(reply6->transport).message);
    EXPECT_EQ(echo6.ident, 0x7a32);
    EXPECT_EQ(echo6.seq_no, 2);
    EXPECT_TRUE(std::ranges::equal(echo6.data, std::span(data)));
}

// Our SYN with every option gets the kernel's SYN|ACK; an out-of-order
// segment gets an ACK with a SACK block; the kernel's data segments respect
// the MSS our SYN announced.
TEST_F(KernelPeer, SynWithOptionsGetsSynAckSackAndDataCutToOurMss) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const std::uint16_t port = family == AF_INET ? 8004 : 8006;
        const IpAddress remote = family == AF_INET ? IpAddress(kRemote4) : IpAddress(kRemote6);
        const IpAddress kernel = family == AF_INET ? IpAddress(kKernel4) : IpAddress(kKernel6);
        const test::Fd listening = listener(family, port);
        const auto from_kernel = [&](const test::ParsedPacket& p) {
            const TcpRepr* tcp = tcp_of(p);
            return tcp != nullptr && p.ip.src_addr() == kernel && tcp->src_port == port;
        };

        const SeqNumber isn = SeqNumber::from_u32(0xfffffc00);  // wraps during the exchange
        TcpRepr syn;
        syn.src_port = 41000;
        syn.dst_port = port;
        syn.control = SegmentControl::Syn;
        syn.seq_number = isn;
        syn.window_len = 65535;
        syn.max_seg_size = 536;
        syn.window_scale = 7;
        syn.sack_permitted = true;
        syn.timestamp = TcpTimestamp{1000, 0};
        send(test::tcp_packet(remote, kernel, syn));

        const auto syn_ack_packet = receive(from_kernel);
        ASSERT_TRUE(syn_ack_packet) << "no SYN|ACK";
        const TcpRepr syn_ack = *tcp_of(*syn_ack_packet);
        EXPECT_EQ(syn_ack.control, SegmentControl::Syn);
        ASSERT_EQ(syn_ack.ack_number, isn + 1);
        EXPECT_TRUE(syn_ack.sack_permitted);
        EXPECT_TRUE(syn_ack.window_scale);  // only sent when our SYN had one
        ASSERT_TRUE(syn_ack.timestamp);
        EXPECT_EQ(syn_ack.timestamp->tsecr, 1000u);
        EXPECT_EQ(syn_ack.max_seg_size, family == AF_INET ? 1460 : 1440);

        TcpRepr ack;
        ack.src_port = 41000;
        ack.dst_port = port;
        ack.seq_number = isn + 1;
        ack.ack_number = syn_ack.seq_number + 1;
        ack.window_len = 65535;
        ack.timestamp = TcpTimestamp{1001, syn_ack.timestamp->tsval};
        send(test::tcp_packet(remote, kernel, ack));
        pollfd ready{listening.get(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the kernel did not complete the handshake";
        const test::Fd server(accept(listening.get(), nullptr, nullptr));
        ASSERT_TRUE(server);

        // 100 bytes after a 100-byte gap.
        static const std::array<std::uint8_t, 100> late = {};
        TcpRepr out_of_order = ack;
        out_of_order.seq_number = isn + 101;
        out_of_order.control = SegmentControl::Psh;
        out_of_order.payload = late;
        out_of_order.timestamp = TcpTimestamp{1002, syn_ack.timestamp->tsval};
        send(test::tcp_packet(remote, kernel, out_of_order));
        const auto sack_packet = receive(
            [&](const test::ParsedPacket& p) { return from_kernel(p) && tcp_of(p)->sack_ranges[0].has_value(); });
        ASSERT_TRUE(sack_packet) << "no ACK with a SACK block";
        const TcpRepr& sack = *tcp_of(*sack_packet);
        EXPECT_EQ(sack.ack_number, isn + 1);
        EXPECT_EQ(sack.sack_ranges[0], TcpSackRange((isn + 101).to_u32(), (isn + 201).to_u32()));
        EXPECT_FALSE(sack.sack_ranges[1]);
        EXPECT_TRUE(sack.timestamp);

        // The kernel's data: payload and options of a segment together fill
        // at most the 536 bytes our SYN announced (its timestamps and the
        // SACK block for our out-of-order bytes count against it).
        const std::vector<char> bulk(3000, 'k');
        ASSERT_EQ(::write(server.get(), bulk.data(), bulk.size()), 3000);
        std::size_t largest = 0;
        for (int segments = 0; segments < 3; ++segments) {
            const auto data =
                receive([&](const test::ParsedPacket& p) { return from_kernel(p) && !tcp_of(p)->payload.empty(); });
            ASSERT_TRUE(data) << "no data segment";
            const std::size_t options = TcpPacket::new_checked(data->payload)->header_len() - 20;
            largest = std::max(largest, tcp_of(*data)->payload.size() + options);
        }
        EXPECT_EQ(largest, 536u);
    }
}

TEST_F(KernelPeer, TheKernelsSynsParseWithTheirOptions) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto client = ns_->socket(family, SOCK_STREAM | SOCK_NONBLOCK);
        ASSERT_TRUE(client) << client.error();
        const IpAddress remote = family == AF_INET ? IpAddress(kRemote4) : IpAddress(kRemote6);
        const test::SocketAddress peer = test::socket_address({remote, 443});
        connect(client->get(), peer.get(), peer.length);
        const auto syn_packet = receive([](const test::ParsedPacket& p) {
            const TcpRepr* tcp = tcp_of(p);
            return tcp != nullptr && tcp->dst_port == 443 && tcp->control == SegmentControl::Syn;
        });
        ASSERT_TRUE(syn_packet) << "no SYN from the kernel";
        const TcpRepr& syn = *tcp_of(*syn_packet);
        EXPECT_FALSE(syn.ack_number);
        // The MSS of a 1,500-byte link: 40 or 60 bytes of headers less.
        EXPECT_EQ(syn.max_seg_size, family == AF_INET ? 1460 : 1440);
        EXPECT_TRUE(syn.sack_permitted);
        ASSERT_TRUE(syn.window_scale);
        EXPECT_LE(*syn.window_scale, 14);
        ASSERT_TRUE(syn.timestamp);
        EXPECT_EQ(syn.timestamp->tsecr, 0u);
    }
}

// ICMP errors quote what they answer: a short datagram whole (parses), a
// long one cut to 576 bytes in all, whose quoted header then announces more
// than is there (refused over IPv4; IPv6 quotes are taken as they stand).
TEST_F(KernelPeer, TheKernelsIcmpErrorsParseOrAreRefused) {
    const auto icmpv4_error = [&](std::size_t payload_len) -> std::optional<Bytes> {
        send(udp_datagram(kRemote4, kKernel4, 5000, 9, payload_len));
        return tun_->read_until(
            [](std::span<const std::uint8_t> p) { return p.size() > 20 && p[0] >> 4 == 4 && p[9] == 1; }, kWait);
    };
    const auto short_error = icmpv4_error(20);
    ASSERT_TRUE(short_error) << "no port unreachable";
    auto parsed = test::parse_packet(*short_error);
    ASSERT_TRUE(parsed);
    const auto& unreachable = std::get<Icmpv4Repr::DstUnreachable>(std::get<Icmpv4Repr>(parsed->transport).message);
    EXPECT_EQ(unreachable.reason, Icmpv4DstUnreachable::PortUnreachable);
    EXPECT_EQ(unreachable.header.src_addr, kRemote4);
    EXPECT_EQ(unreachable.header.next_header, IpProtocol::Udp);
    EXPECT_EQ(unreachable.data.size(), 28u);
    EXPECT_EQ(read_u16(unreachable.data, 0), 5000);

    const auto long_error = icmpv4_error(1000);
    ASSERT_TRUE(long_error) << "no port unreachable";
    EXPECT_EQ(long_error->size(), 576u);
    EXPECT_FALSE(test::parse_packet(*long_error));
    EXPECT_TRUE(test::then(Ipv4Packet::new_checked(*long_error), [](const Ipv4Packet& p) {
                    return Icmpv4Packet::new_checked(p.payload());
                }).has_value());

    send(udp_datagram(kRemote6, kKernel6, 5000, 9, 1400));
    const auto error6 = receive([](const test::ParsedPacket& p) {
        const auto* icmp = std::get_if<Icmpv6Repr>(&p.transport);
        return icmp != nullptr && std::holds_alternative<Icmpv6Repr::DstUnreachable>(icmp->message);
    });
    ASSERT_TRUE(error6) << "no ICMPv6 port unreachable";
    const auto& unreachable6 = std::get<Icmpv6Repr::DstUnreachable>(std::get<Icmpv6Repr>(error6->transport).message);
    EXPECT_EQ(unreachable6.reason, Icmpv6DstUnreachable::PortUnreachable);
    EXPECT_EQ(unreachable6.header.src_addr, kRemote6);
    EXPECT_EQ(unreachable6.header.payload_len, 1408u);
    EXPECT_EQ(unreachable6.data.size(), 1280u - 40 - 8 - 40);
}

// MLD reports from the TUN device parse; neighbour solicitations (from a TAP
// device: the kernel runs no neighbour discovery on a point-to-point device
// without link-layer addresses) verify but are refused.
TEST_F(KernelPeer, TheKernelsMldReportsParseAndNeighbourSolicitationsAreRefused) {
    ASSERT_TRUE(ns_->ip({"-6", "addr", "add", "fd00:5::77/64", "dev", "kt0", "nodad"}));
    std::optional<MldRepr::Report> report;
    const auto mld = tun_->read_until(
        [&](std::span<const std::uint8_t> bytes) {
            auto view = Ipv6Packet::new_checked(bytes);
            if (!view || !Ipv6Repr::parse(*view) || view->next_header() != IpProtocol::HopByHop) {
                return false;
            }
            auto after = test::skip_hop_by_hop(view->payload());
            if (!after || after->next_header != IpProtocol::Icmpv6) {
                return false;
            }
            received_.emplace_back(after->rest.begin(), after->rest.end());
            auto repr = test::then(Icmpv6Packet::new_checked(received_.back()), [&](const Icmpv6Packet& p) {
                return Icmpv6Repr::parse(view->src_addr(), view->dst_addr(), p, ChecksumCaps{});
            });
            if (!repr || !std::holds_alternative<MldRepr>(repr->message)) {
                return false;
            }
            report = std::get<MldRepr::Report>(std::get<MldRepr>(repr->message).message);
            return true;
        },
        kWait);
    ASSERT_TRUE(mld && report) << "no MLD report";
    ASSERT_GE(report->nr_mcast_addr_rcrds, 1);
    // Each record: type, aux length, source count, then the group (ff02::...).
    ASSERT_GE(report->data.size(), 20u);
    EXPECT_EQ(report->data[4], 0xff);
    EXPECT_EQ(report->data[5], 0x02);

    auto tap = ns_->open_tap("kp0");
    ASSERT_TRUE(tap) << tap.error();
    ASSERT_TRUE(ns_->ip({"link", "set", "kp0", "up"}));
    ASSERT_TRUE(ns_->ip({"-6", "addr", "add", "fd00:6::2/64", "dev", "kp0", "nodad"}));
    auto probe = ns_->socket(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(probe);
    const test::SocketAddress neighbour = test::socket_address({Ipv6Address(0xfd00, 6, 0, 0, 0, 0, 0, 0x99), 9});
    sendto(probe->get(), "x", 1, 0, neighbour.get(), neighbour.length);
    const auto solicitation = tap->read_until(
        [](std::span<const std::uint8_t> frame) {
            // Ethernet type IPv6, next header ICMPv6, type 135.
            return frame.size() > 14 + 40 && frame[12] == 0x86 && frame[13] == 0xdd && frame[14 + 6] == 58 &&
                   frame[14 + 40] == 135;
        },
        kWait);
    ASSERT_TRUE(solicitation) << "no neighbour solicitation";
    const auto packet = std::span<const std::uint8_t>(*solicitation).subspan(14);
    auto view = Ipv6Packet::new_checked(packet);
    ASSERT_TRUE(view);
    ASSERT_TRUE(Ipv6Repr::parse(*view));
    auto icmp = Icmpv6Packet::new_checked(view->payload());
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->msg_type(), Icmpv6Type::NeighborSolicit);
    EXPECT_TRUE(icmp->verify_checksum(view->src_addr(), view->dst_addr()));
    EXPECT_FALSE(Icmpv6Repr::parse(view->src_addr(), view->dst_addr(), *icmp, ChecksumCaps{}));
    EXPECT_FALSE(Icmpv6Repr::parse(view->src_addr(), view->dst_addr(), *icmp, ChecksumCaps::ignored()));
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
