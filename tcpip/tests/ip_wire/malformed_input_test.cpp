// What the parsers do with bytes the stack did not write: the malformed
// cases the stack must refuse or repair, and every prefix and every
// single-bit change of valid packets (ours and the kernel's), which must
// parse or be refused without stopping the program.
#include "platform/logging/test_sink.hpp"
#include "support/packets.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::ip_wire {
namespace {

using test::Bytes;
namespace logging = platform::logging;

// The TCP cases run from kA4 to kB4, and the log checks below compare against the text form of
// these two addresses, so a change here must be carried into those strings.
const Ipv4Address kA4(203, 0, 113, 10);
const Ipv4Address kB4(198, 18, 0, 2);
const Ipv6Address kLinkLocal(0xfe80, 0, 0, 0, 0, 0, 0, 1);
const Ipv6Address kAllNodes(0xff02, 0, 0, 0, 0, 0, 0, 1);

// Packets the Linux kernel sent from a TUN or TAP device: TCP SYNs with
// options, an MLDv2 report behind a hop-by-hop header, a router
// solicitation, and neighbour solicitations (duplicate address detection
// with a nonce option, and address resolution).
const std::pair<const char*, const char*> kKernelPackets[] = {
    {"kernel IPv4 SYN",
     "4500003c55d640004006e2c6c6120002cb00710a8a640050abb52c4100000000a002faf0c8910000020405b40402080a680eb7a1"
     "000000000103030a"},
    {"kernel IPv6 SYN",
     "6006c2df00280640fd00000500000000000000000000000220010db8000500000000000000000010af5a0050a077b91d00000000a0"
     "02fd2062500000020405a00402080ab8f6fb93000000000103030a"},
    {"kernel MLDv2 report",
     "6000000000380001fe80000000000000e7a311abcaba3c95ff0200000000000000000000000000163a000502000001008f0030ff00"
     "00000204000000ff0200000000000000000001ff00000204000000ff0200000000000000000001ffba3c95"},
    {"kernel router solicitation",
     "6000000000083afffe80000000000000e7a311abcaba3c95ff02000000000000000000000000000285007c9800000000"},
    {"kernel neighbour solicitation (DAD)",
     "6000000000203aff00000000000000000000000000000000ff0200000000000000000001ff00000287001b2e00000000fd000006"
     "0000000000000000000000020e01f0bdabbeb7e9"},
    {"kernel neighbour solicitation",
     "6000000000203afffd000006000000000000000000000002ff0200000000000000000001ff0000998700f85100000000fd000006"
     "00000000000000000000009901"
     "01da6f4b856016"},
};

// Builds a UDP datagram that is well formed apart from the two bytes under test: the payload is a
// bare UDP header with length 8 and checksum 0, which over IPv4 means "not computed". `flags_high`
// carries the flags (0x20 more fragments, 0x40 don't fragment) and the top bits of the offset;
// `offset_low` is the rest, in units of 8 bytes, so 0xb9 stands for 185 * 8 = 1480.
Bytes ipv4_fragment(std::uint8_t flags_high, std::uint8_t offset_low) {
    const std::uint8_t payload[8] = {0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0};
    Bytes packet = test::ip_packet(kA4, kB4, IpProtocol::Udp, payload);
    packet[6] = flags_high;
    packet[7] = offset_low;
    // The checksum field has to be zero while the header is summed, or its old value would be
    // counted. Without a fresh checksum the packet could be refused for a bad sum instead of for
    // its fragment bits.
    packet[10] = packet[11] = 0;
    const std::uint16_t sum = checksum_for(0, std::span<const std::uint8_t>(packet).first(20));
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
    return packet;
}

// The default ports are the ones the log checks expect, so cases with a debug line must keep them.
// The flag bits are FIN 0x01, SYN 0x02, RST 0x04 and ACK 0x10.
Bytes tcp_with(std::uint8_t flags, std::vector<std::uint8_t> options, std::uint16_t src_port = 40000,
               std::uint16_t dst_port = 80) {
    const Bytes segment = test::raw_tcp_segment(kA4, kB4, src_port, dst_port, flags, options);
    return test::ip_packet(kA4, kB4, IpProtocol::Tcp, segment);
}

// A destination unreachable whose quoted header announces `trailing` bytes
// after it and is followed by exactly that many.
Bytes unreachable_with(std::size_t trailing) {
    // 8 bytes of ICMP header, 20 of quoted IPv4 header, then the trailing bytes, which stay zero.
    // Type 3 with code 3 is port unreachable.
    Bytes message(8 + 20 + trailing, 0);
    message[0] = 3;
    message[1] = 3;
    const Ipv4Repr quoted{kB4, kA4, IpProtocol::Udp, trailing, 64};
    quoted.emit(std::span<std::uint8_t>(message).subspan(8), ChecksumCaps{});
    // The ICMPv4 checksum covers the whole message and no pseudo header, so it comes after the
    // quoted header is written. Bytes 2 and 3 are still zero from the initial fill, as the sum
    // requires.
    const std::uint16_t sum = checksum_for(0, message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return test::ip_packet(kB4, kA4, IpProtocol::Icmp, message);
}

// Builds a query (type 130) that is zero apart from its type and checksum. An MLDv1 query is 24
// bytes long and an MLDv2 query at least 28; at 28 the zeroed source count agrees with there being
// no source addresses after it.
Bytes mld_query_of(std::size_t size) {
    Bytes message(size, 0);
    message[0] = 130;
    // Unlike ICMPv4, ICMPv6 sums a pseudo header of addresses, length and protocol too, so the
    // addresses here must match those given to ip_packet below.
    const std::uint16_t sum = checksum_for(
        pseudo_header_sum(kLinkLocal, kAllNodes, IpProtocol::Icmpv6, static_cast<std::uint32_t>(size)), message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return test::ip_packet(kLinkLocal, kAllNodes, IpProtocol::Icmpv6, message, 1);
}

// std::get throws if the transport is not TCP, so call this only on a packet known to hold a
// segment. The reference points into `packet` and is valid no longer than it.
const TcpRepr& tcp_of(const test::ParsedPacket& packet) {
    return std::get<TcpRepr>(packet.transport);
}

TEST(MalformedInput, EachCaseIsRefusedOrRepairedAsTheStackDefines) {
    logging::TestSink log;
    // SACK is kind 5, and its length counts the kind and length bytes: 2 + 4 * 8 = 34. The loop
    // appends the 32-bit values 1 to 8, which makes the blocks (1,2), (3,4), (5,6) and (7,8).
    std::vector<std::uint8_t> four_blocks = {5, 34};
    for (std::uint8_t i = 1; i <= 8; ++i) {
        four_blocks.insert(four_blocks.end(), {0, 0, 0, i});
    }
    // `check` runs only when the packet parses. `debug_line` is the single message the case must
    // log; null means that nothing at all may be logged, which also holds for refused packets.
    struct Case {
        const char* name;
        Bytes packet;
        bool parses;
        std::function<void(const test::ParsedPacket&)> check;
        const char* debug_line;
    };
    // Cases without further checks still need a callable, since the loop calls `check` after every
    // successful parse and an empty std::function would throw.
    const auto nothing = [](const test::ParsedPacket&) {};
    // Neighbouring cases differ in as little as possible, to pin the exact boundary.
    // Don't-fragment alone parses, but with offset 1 it is refused. A SACK of length 12 leaves 10
    // bytes after its first two, which is not a whole number of 8-byte blocks, while 34 leaves
    // exactly four. FIN with RST is sent with ACK set (0x15), so the refusal does not hang on a
    // missing ACK.
    const Case cases[] = {
        {"IPv4 fragment with more-fragments", ipv4_fragment(0x20, 0), false, nothing, nullptr},
        {"IPv4 fragment with an offset", ipv4_fragment(0x00, 0xb9), false, nothing, nullptr},
        {"IPv4 last fragment (offset, don't-fragment)", ipv4_fragment(0x40, 1), false, nothing, nullptr},
        {"IPv4 with only don't-fragment", ipv4_fragment(0x40, 0), true, nothing, nullptr},
        {"SYN with FIN", tcp_with(0x03, {}), false, nothing, nullptr},
        {"SYN with RST", tcp_with(0x06, {}), false, nothing, nullptr},
        {"FIN with RST", tcp_with(0x15, {}), false, nothing, nullptr},
        {"source port 0", tcp_with(0x02, {}, 0, 80), false, nothing, nullptr},
        {"destination port 0", tcp_with(0x02, {}, 40000, 0), false, nothing, nullptr},
        {"SACK option of length 12", tcp_with(0x10, {5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}), false, nothing, nullptr},
        {"SACK option of length 34 keeps three blocks", tcp_with(0x10, four_blocks), true,
         [](const test::ParsedPacket& p) {
             const auto& ranges = tcp_of(p).sack_ranges;
             EXPECT_EQ(ranges[0], TcpSackRange(1, 2));
             EXPECT_EQ(ranges[1], TcpSackRange(3, 4));
             // The fourth block, (7,8), is dropped; the first three keep their order on the wire.
             EXPECT_EQ(ranges[2], TcpSackRange(5, 6));
         },
         "sACK with >3 blocks, truncating to 3"},
        {"window scale 15 becomes 14", tcp_with(0x02, {3, 3, 15}), true,
         [](const test::ParsedPacket& p) { EXPECT_EQ(tcp_of(p).window_scale, 14); },
         "parsed window scaling factor >14, setting to 14"},
        {"window scale of length 4", tcp_with(0x02, {3, 4, 7, 0}), false, nothing, nullptr},
        {"timestamps of length 8 are skipped", tcp_with(0x10, {8, 8, 0, 0, 0, 1, 0, 0, 2, 4, 5, 0xb4}), true,
         [](const test::ParsedPacket& p) {
             EXPECT_FALSE(tcp_of(p).timestamp);
             // The size option follows the odd timestamp option, so finding 0x05b4 = 1460 shows
             // that the walk moved on by the stated 8 bytes instead of stopping or assuming the
             // usual 10.
             EXPECT_EQ(tcp_of(p).max_seg_size, 1460);
         },
         nullptr},
        {"unreachable quoting a header and 7 bytes", unreachable_with(7), false, nothing, nullptr},
        {"unreachable quoting a header and 8 bytes", unreachable_with(8), true,
         [](const test::ParsedPacket& p) {
             const auto& unreachable = std::get<Icmpv4Repr::DstUnreachable>(std::get<Icmpv4Repr>(p.transport).message);
             EXPECT_EQ(unreachable.reason, Icmpv4DstUnreachable::PortUnreachable);
             // The length comes from the quoted header's total length, 28 - 20 = 8.
             EXPECT_EQ(unreachable.header.payload_len, 8u);
             EXPECT_EQ(unreachable.header.src_addr, kB4);
         },
         nullptr},
        {"MLD query of 24 bytes", mld_query_of(24), false, nothing, nullptr},
        {"MLD query of 28 bytes", mld_query_of(28), true, nothing, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink is shared by all cases, so without this the counts below would include events
        // of earlier ones.
        log.clear();
        auto parsed = test::parse_packet(c.packet);
        // A mismatch ends the whole test here, so later cases do not run; the packet is printed as
        // hex to make the failure reproducible.
        ASSERT_EQ(parsed.has_value(), c.parses) << test::to_hex(c.packet);
        if (parsed) {
            c.check(*parsed);
        }
        if (c.debug_line != nullptr) {
            // Being fatal, this also guarantees that there is an event for front() to return.
            ASSERT_EQ(log.count("tarnip::wire::tcp", c.debug_line), 1u);
            const auto event = log.events().front();
            EXPECT_EQ(event.level, logging::Level::debug);
            EXPECT_EQ(event.field("src"), "203.0.113.10");
            EXPECT_EQ(event.field("src_port"), "40000");
            EXPECT_EQ(event.field("dst"), "198.18.0.2");
            EXPECT_EQ(event.field("dst_port"), "80");
        } else {
            EXPECT_EQ(log.events().size(), 0u);
        }
    }
}

TEST(MalformedInput, KernelPacketsParseOrAreRefusedAsTheStackDefines) {
    for (const auto& [name, hex] : kKernelPackets) {
        SCOPED_TRACE(name);
        const Bytes packet = test::from_hex(hex);
        // The protocol seen here is the one in the IP header. For the MLD report that is
        // hop-by-hop and not ICMPv6, so everything that is not TCP goes on to the code below.
        if (dispatch_ip_packet(packet)->protocol == IpProtocol::Tcp) {
            auto parsed = test::parse_packet(packet);
            ASSERT_TRUE(parsed);
            const TcpRepr& syn = tcp_of(*parsed);
            EXPECT_EQ(syn.control, SegmentControl::Syn);
            EXPECT_TRUE(syn.sack_permitted);
            EXPECT_EQ(syn.window_scale, 10);
            EXPECT_TRUE(syn.timestamp);
            // Both values follow from a 1500-byte MTU less 20 bytes of TCP header and the IP
            // header: 1500 - 20 - 20 = 1460 for IPv4, 1500 - 40 - 20 = 1440 for IPv6.
            EXPECT_EQ(syn.max_seg_size, parsed->ip.version() == IpVersion::Ipv4 ? 1460 : 1440);
            continue;
        }
        // The ICMPv6 messages: the MLD report sits behind a hop-by-hop header.
        auto view = Ipv6Packet::new_checked(packet);
        ASSERT_TRUE(view);
        std::span<const std::uint8_t> message = view->payload();
        if (view->next_header() == IpProtocol::HopByHop) {
            auto after = test::skip_hop_by_hop(message);
            ASSERT_TRUE(after);
            ASSERT_EQ(after->next_header, IpProtocol::Icmpv6);
            // From here on `message` starts at the ICMPv6 header, whether or not an extension
            // header came first.
            message = after->rest;
        }
        auto icmp = Icmpv6Packet::new_checked(message);
        ASSERT_TRUE(icmp);
        // Checking the sum separately shows that a refusal by Icmpv6Repr::parse below is not
        // caused by a bad checksum.
        EXPECT_TRUE(icmp->verify_checksum(view->src_addr(), view->dst_addr()));
        auto repr = Icmpv6Repr::parse(view->src_addr(), view->dst_addr(), *icmp, {});
        if (icmp->msg_type() == Icmpv6Type::MldReport) {
            ASSERT_TRUE(repr);
            const auto& report = std::get<MldRepr::Report>(std::get<MldRepr>(repr->message).message);
            EXPECT_EQ(report.nr_mcast_addr_rcrds, 2);
            // Two records of 20 bytes each: a 4-byte record header and one 16-byte group address.
            EXPECT_EQ(report.data.size(), 40u);
        } else {
            // The router and neighbour solicitations pass the packet-level check but have no
            // parsed form here, so refusal is the expected result.
            EXPECT_FALSE(repr) << fmt::format("{}", icmp->msg_type());
        }
    }
}

// Parses `bytes` every way the stack could and, when a parse succeeds,
// emits the result again and parses that too. Returns whether the parse
// with checksums verified succeeded.
bool parse_every_way(std::span<const std::uint8_t> bytes) {
    // With checksums verified, most damaged packets are stopped early. Ignoring them lets the
    // changed bytes reach the field and option parsers behind the checksum.
    for (const ChecksumCaps& caps : {ChecksumCaps{}, ChecksumCaps::ignored()}) {
        auto parsed = test::parse_packet(bytes, caps);
        if (!parsed) {
            continue;
        }
        if (const auto* tcp = std::get_if<TcpRepr>(&parsed->transport)) {
            Bytes again(tcp->buffer_len());
            // Checksums are computed here even if the first parse ignored them, so the second
            // parse can verify them. Whatever the parser accepts, repaired values included, must
            // give a segment that it accepts again.
            tcp->emit(again, parsed->ip.src_addr(), parsed->ip.dst_addr(), ChecksumCaps{});
            EXPECT_TRUE(test::then(TcpPacket::new_checked(again), [&](const TcpPacket& p) {
                return TcpRepr::parse(p, parsed->ip.src_addr(), parsed->ip.dst_addr(), ChecksumCaps{});
            }));
        } else if (const auto* icmp4 = std::get_if<Icmpv4Repr>(&parsed->transport)) {
            Bytes again(icmp4->buffer_len());
            icmp4->emit(again, ChecksumCaps{});
            EXPECT_TRUE(test::then(Icmpv4Packet::new_checked(again),
                                   [](const Icmpv4Packet& p) { return Icmpv4Repr::parse(p, ChecksumCaps{}); }));
        } else if (const auto* icmp6 = std::get_if<Icmpv6Repr>(&parsed->transport)) {
            // Relies on an ICMPv6 message being parsed only out of an IPv6 packet; the addresses
            // are needed for the pseudo header.
            const Ipv6Repr& ip = *parsed->ip.ipv6();
            Bytes again(icmp6->buffer_len());
            icmp6->emit(ip.src_addr, ip.dst_addr, again, ChecksumCaps{});
            EXPECT_TRUE(test::then(Icmpv6Packet::new_checked(again), [&](const Icmpv6Packet& p) {
                return Icmpv6Repr::parse(ip.src_addr, ip.dst_addr, p, ChecksumCaps{});
            }));
        }
    }
    // The transport parsers also see these bytes alone.
    for (const ChecksumCaps& caps : {ChecksumCaps{}, ChecksumCaps::ignored()}) {
        (void)test::then(TcpPacket::new_checked(bytes),
                         [&](const TcpPacket& p) { return TcpRepr::parse(p, kA4, kB4, caps); });
        (void)test::then(Icmpv4Packet::new_checked(bytes),
                         [&](const Icmpv4Packet& p) { return Icmpv4Repr::parse(p, caps); });
        (void)test::then(Icmpv6Packet::new_checked(bytes),
                         [&](const Icmpv6Packet& p) { return Icmpv6Repr::parse(kLinkLocal, kAllNodes, p, caps); });
    }
    // Only this result is counted by the caller. The checksum-ignoring and transport-only parses
    // matter just for running to their end.
    return test::parse_packet(bytes).has_value();
}

TEST(MalformedInput, EveryPrefixAndSingleBitFlipOfValidPacketsIsHandled) {
    logging::TestSink log;  // the debug lines of repaired options run too
    std::vector<Bytes> packets;
    for (const test::NamedPacket& packet : test::emitted_packets()) {
        packets.push_back(packet.bytes);
    }
    for (const auto& [name, hex] : kKernelPackets) {
        packets.push_back(test::from_hex(hex));
    }
    std::size_t parsed = 0;
    std::size_t refused = 0;
    for (const Bytes& packet : packets) {
        // Each starting packet must at least dispatch, or the prefixes and flips would be
        // variations of something already broken.
        ASSERT_TRUE(dispatch_ip_packet(packet)) << test::to_hex(packet);
        // Starts with the empty span and stops one byte short of the full packet, so the unchanged
        // packet is not counted as a prefix.
        for (std::size_t len = 0; len < packet.size(); ++len) {
            ++(parse_every_way(std::span<const std::uint8_t>(packet).first(len)) ? parsed : refused);
        }
        Bytes flipped = packet;
        for (std::size_t bit = 0; bit < packet.size() * 8; ++bit) {
            // Bit 0 is the lowest bit of the first byte; bit 13, for example, is mask 0x20 in byte
            // 1. The same XOR after the parse restores the byte, so each round differs from the
            // valid packet in exactly one bit without a new copy.
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            ++(parse_every_way(flipped) ? parsed : refused);
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    // Both outcomes occur: a flipped bit that no checksum covers (the IPv6
    // traffic class or flow label) still parses; most changes are refused.
    EXPECT_GT(parsed, 0u);
    EXPECT_GT(refused, parsed);
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
