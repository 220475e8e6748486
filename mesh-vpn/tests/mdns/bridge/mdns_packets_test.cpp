// The bridge's packet functions on hand-made packets and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_vpn/mdns/bridge/mdns_packets.hpp"
#include "support/dns_messages.hpp"
#include "support/mdns_query_packets.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace {

namespace mdns = korvane::mesh_vpn::mdns;
namespace ts = korvane::test_support;
namespace wire = korvane::tcpip::ip_wire;
using namespace korvane::test_support::dns;
using asio::ip::make_address;
using Endpoint = asio::ip::udp::endpoint;

Bytes printer_query(std::uint16_t id = 0x1234, std::uint16_t type = 1) {
    return MessageBuilder(id, 0).question(wire_name("printer.local"), type);
}

TEST(MdnsQueryPacket, RecognisesQueriesToTheGroupOnly) {
    const Bytes payload = printer_query();
    const auto v4 = ts::mdns_query_packet_v4("10.77.0.2", 40000, payload);
    const auto v6 = ts::mdns_query_packet_v6("fd77:a4c1:5e29::2", 40001, payload);

    const auto parsed4 = mdns::parse_mdns_query_packet(v4);
    ASSERT_TRUE(parsed4);
    EXPECT_EQ(parsed4->payload, payload);
    EXPECT_EQ(parsed4->client, Endpoint(make_address("10.77.0.2"), 40000));
    EXPECT_EQ(parsed4->group, Endpoint(make_address("224.0.0.251"), 5353));
    const auto parsed6 = mdns::parse_mdns_query_packet(v6);
    ASSERT_TRUE(parsed6);
    EXPECT_EQ(parsed6->client, Endpoint(make_address("fd77:a4c1:5e29::2"), 40001));
    EXPECT_EQ(parsed6->group, Endpoint(make_address("ff02::fb"), 5353));

    // The payload ends where the UDP length says, also before the packet's end.
    auto padded = v4;
    padded.insert(padded.end(), {1, 2, 3});
    ASSERT_TRUE(mdns::parse_mdns_query_packet(padded));
    EXPECT_EQ(mdns::parse_mdns_query_packet(padded)->payload, payload);

    const auto changed = [](ts::PacketBytes packet, std::size_t at, std::uint8_t value) {
        packet.at(at) = value;
        return packet;
    };
    const std::size_t udp4 = 20;
    const std::size_t udp6 = 40;
    Bytes response = payload;
    response[2] = 0x84;
    struct Case {
        const char* what;
        ts::PacketBytes packet;
    };
    const std::vector<Case> refused{
        {"empty", {}},
        {"IPv4 response (QR set)", ts::mdns_query_packet_v4("10.77.0.2", 40000, response)},
        {"IPv6 response (QR set)", ts::mdns_query_packet_v6("fd77:a4c1:5e29::2", 40000, response)},
        {"IPv6 behind a hop-by-hop header",
         ts::ipv6_packet("fd77:a4c1:5e29::2", "ff02::fb", 0, ts::behind_hop_by_hop(17, ts::mdns_datagram(1, payload)))},
        {"IPv4 to another group", ts::ipv4_packet("10.77.0.2", "224.0.0.252", 17, ts::mdns_datagram(1, payload))},
        {"IPv6 to another group", ts::ipv6_packet("fd77:a4c1:5e29::2", "ff02::fc", 17, ts::mdns_datagram(1, payload))},
        {"TCP", ts::ipv4_packet("10.77.0.2", "224.0.0.251", 6, ts::mdns_datagram(1, payload))},
        {"other port", changed(v4, udp4 + 3, 0xea)},
        {"UDP length past the packet", changed(v4, udp4 + 5, static_cast<std::uint8_t>(v4.size() - udp4 + 1))},
        {"UDP length below its header", changed(changed(v6, udp6 + 4, 0), udp6 + 5, 7)},
        {"payload shorter than a DNS header", ts::mdns_query_packet_v4("10.77.0.2", 1, Bytes(11, 0))},
        {"header length past the packet", changed(v4, 0, 0x4f)},
        {"version 5", changed(v4, 0, 0x55)},
        {"IPv4 shorter than 28 bytes", ts::PacketBytes(v4.begin(), v4.begin() + 27)},
        {"IPv6 shorter than 48 bytes", ts::PacketBytes(v6.begin(), v6.begin() + 47)},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(mdns::parse_mdns_query_packet(c.packet)) << c.what;
        EXPECT_FALSE(mdns::is_mdns_query_packet(c.packet)) << c.what;
    }
}

TEST(MdnsQueryPacket, BridgeQueryKeepsOnlyIdAndQuestions) {
    // Two questions, the second compressed against the first, then a known
    // answer and an additional record that must not reach the home network.
    const Bytes questions =
        MessageBuilder(0xbeef, 0x0100).question(wire_name("_ipp._tcp.local"), 12).question(pointer(12), 16, 0x8001);
    const Bytes client = MessageBuilder(0xbeef, 0x0100)
                             .question(wire_name("_ipp._tcp.local"), 12)
                             .question(pointer(12), 16, 0x8001)
                             .answer(pointer(12), 12, cat({Bytes{3, 'p', 'r', 'n'}, pointer(12)}), 4500)
                             .additional(wire_name("evil.local"), 1, {192, 0, 2, 66}, 120);
    const auto built = mdns::build_mdns_bridge_query(client);
    ASSERT_TRUE(built);
    Bytes expected = questions;
    expected[2] = 0;  // flags 0
    EXPECT_EQ(*built, expected);

    struct Case {
        const char* what;
        Bytes payload;
    };
    const std::vector<Case> refused{
        {"no question", MessageBuilder(1, 0).answer(wire_name("a.local"), 1, {192, 0, 2, 1})},
        {"question past the end",
         MessageBuilder(1, 0).counts(2, 0, 0, 0).raw(cat({wire_name("a.local"), u16(1), u16(1)}))},
        {"forward pointer", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(cat({pointer(20), u16(1), u16(1)}))},
        {"short header", Bytes(11, 0)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(mdns::build_mdns_bridge_query(c.payload)) << c.what;
}

TEST(MdnsQueryPacket, AnswerAcceptance) {
    Bytes answer = MessageBuilder(0x1234, 0x8400).answer(wire_name("printer.local"), 1, {192, 0, 2, 1});
    Bytes query_echo = answer;
    query_echo[2] = 0x04;
    struct Case {
        const char* what;
        Bytes datagram;
        std::size_t length;
        Endpoint source;
        bool accepted;
    };
    const Endpoint responder(make_address("192.0.2.1"), 5353);
    const std::vector<Case> cases{
        {"answer", answer, answer.size(), responder, true},
        {"IPv6 responder", answer, answer.size(), Endpoint(make_address("fe80::1"), 5353), true},
        {"another ID", MessageBuilder(0x1235, 0x8400), 12, responder, false},
        {"QR clear", query_echo, query_echo.size(), responder, false},
        {"shorter than a header", answer, 11, responder, false},
        {"another port", answer, answer.size(), Endpoint(make_address("192.0.2.1"), 5354), false},
        {"unspecified IPv4", answer, answer.size(), Endpoint(make_address("0.0.0.0"), 5353), false},
        {"multicast IPv4", answer, answer.size(), Endpoint(make_address("239.1.1.1"), 5353), false},
        {"unspecified IPv6", answer, answer.size(), Endpoint(make_address("::"), 5353), false},
        {"multicast IPv6", answer, answer.size(), Endpoint(make_address("ff02::fb"), 5353), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mdns::is_mdns_answer_for_query(c.datagram, c.length, c.source, 0x1234), c.accepted) << c.what;
}

// Checks the packet as the kernel would: header fields, the IPv4 header
// checksum and the UDP checksum over the pseudo-header.
void expect_well_formed(const std::vector<std::uint8_t>& packet, bool ipv4, std::size_t answer_bytes) {
    const std::size_t header = ipv4 ? 20 : 40;
    ASSERT_EQ(packet.size(), header + 8 + answer_bytes);
    const std::span<const std::uint8_t> udp = std::span(packet).subspan(header);
    std::uint16_t pseudo = 0;
    if (ipv4) {
        EXPECT_EQ(packet[0], 0x45);
        EXPECT_EQ(packet[8], 255);
        EXPECT_EQ(packet[6] & 0x40, 0);  // DF clear
        EXPECT_EQ(wire::internet_checksum(std::span(packet).first(20)), 0xffff);
        pseudo = wire::pseudo_header_sum(wire::Ipv4Address::from_bytes(std::span(packet).subspan(12, 4)),
                                         wire::Ipv4Address::from_bytes(std::span(packet).subspan(16, 4)),
                                         wire::IpProtocol::Udp, static_cast<std::uint32_t>(udp.size()));
    } else {
        EXPECT_EQ(packet[0], 0x60);
        EXPECT_EQ(packet[7], 255);
        EXPECT_EQ((packet[4] << 8 | packet[5]), static_cast<int>(udp.size()));
        std::array<std::uint8_t, 16> source{};
        std::array<std::uint8_t, 16> destination{};
        std::copy_n(packet.begin() + 8, 16, source.begin());
        std::copy_n(packet.begin() + 24, 16, destination.begin());
        pseudo = wire::pseudo_header_sum(wire::Ipv6Address(source), wire::Ipv6Address(destination),
                                         wire::IpProtocol::Udp, static_cast<std::uint32_t>(udp.size()));
    }
    EXPECT_TRUE(wire::checksum_verifies(pseudo, udp));
    EXPECT_EQ((udp[0] << 8 | udp[1]), 5353);
}

TEST(MdnsAnswerPacket, FromTheResponderToTheClientWithinTheMtu) {
    const Endpoint responder4(make_address("192.0.2.1"), 5353);
    const Endpoint client4(make_address("10.77.0.2"), 40000);
    const Endpoint responder6(make_address("2001:db8::1"), 5353);
    const Endpoint client6(make_address("fd77:a4c1:5e29::2"), 40001);
    const Bytes answer = MessageBuilder(7, 0x8400).answer(wire_name("printer.local"), 1, {192, 0, 2, 1});

    const auto v4 = mdns::build_mdns_answer_packet(responder4, client4, answer, 1500);
    ASSERT_TRUE(v4);
    expect_well_formed(*v4, true, answer.size());
    EXPECT_EQ(std::vector<std::uint8_t>(v4->begin() + 12, v4->begin() + 20),
              (std::vector<std::uint8_t>{192, 0, 2, 1, 10, 77, 0, 2}));
    EXPECT_EQ(((*v4)[22] << 8 | (*v4)[23]), 40000);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), v4->begin() + 28));

    const auto v6 = mdns::build_mdns_answer_packet(responder6, client6, answer, 1500);
    ASSERT_TRUE(v6);
    expect_well_formed(*v6, false, answer.size());
    EXPECT_FALSE(mdns::build_mdns_answer_packet(responder4, client6, answer, 1500));
    EXPECT_FALSE(mdns::build_mdns_answer_packet(responder6, client4, answer, 1500));

    // A checksum that sums to 0 goes out as 0xffff: find a two-byte answer
    // whose checksum is 0 by trying them.
    bool met_zero = false;
    for (unsigned word = 0; word < 0x10000 && !met_zero; ++word) {
        const Bytes two{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
        const auto packet = mdns::build_mdns_answer_packet(responder4, client4, two, 1500);
        ASSERT_TRUE(packet);
        ASSERT_FALSE((*packet)[26] == 0 && (*packet)[27] == 0);
        if ((*packet)[26] == 0xff && (*packet)[27] == 0xff) {
            met_zero = true;
            expect_well_formed(*packet, true, 2);
        }
    }
    EXPECT_TRUE(met_zero);

    struct Case {
        const char* what;
        bool ipv4;
        std::size_t answer_bytes;
        std::uint16_t mtu;
        bool built;
    };
    const std::vector<Case> edges{
        {"IPv6 1232 at 1280", false, 1232, 1280, true},     {"IPv6 1233 at 1280", false, 1233, 1280, false},
        {"IPv4 1252 at 1280", true, 1252, 1280, true},      {"IPv4 1253 at 1280", true, 1253, 1280, false},
        {"IPv4 65507 at 65535", true, 65507, 65535, true},  {"IPv4 65508 at 65535", true, 65508, 65535, false},
        {"IPv6 65487 at 65535", false, 65487, 65535, true}, {"IPv6 65488 at 65535", false, 65488, 65535, false},
    };
    for (const Case& c : edges) {
        const Bytes bytes(c.answer_bytes, 0x42);
        const auto packet = c.ipv4 ? mdns::build_mdns_answer_packet(responder4, client4, bytes, c.mtu)
                                   : mdns::build_mdns_answer_packet(responder6, client6, bytes, c.mtu);
        EXPECT_EQ(packet.has_value(), c.built) << c.what;
    }
}

TEST(MdnsLocalName, RecognisesOneQuestionUnderLocal) {
    const Bytes upper = MessageBuilder(3, 0x0100).question(wire_name("printer.LOCAL"), 28, 0x8001);
    const auto parsed = mdns::parse_mdns_query_name(upper);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "printer.LOCAL");
    EXPECT_EQ(parsed->qtype, 28);
    EXPECT_EQ(parsed->question_end, upper.size());
    const auto bare = mdns::parse_mdns_query_name(MessageBuilder(3, 0).question(wire_name("local"), 15));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "local");

    struct Case {
        const char* what;
        Bytes query;
    };
    const std::vector<Case> refused{
        {"name ends in a pointer",
         MessageBuilder(3, 0)
             .counts(1, 0, 0, 0)
             .raw(cat({Bytes{7, 'p', 'r', 'i', 'n', 't', 'e', 'r'}, pointer(12), u16(1), u16(1)}))},
        {"not under local", MessageBuilder(3, 0).question(wire_name("printer.home"), 1)},
        {"label ending like local", MessageBuilder(3, 0).question(wire_name("printer.nolocal"), 1)},
        {"class CH", MessageBuilder(3, 0).question(wire_name("printer.local"), 1, 3)},
        {"two questions", MessageBuilder(3, 0).question(wire_name("a.local"), 1).question(wire_name("b.local"), 1)},
        {"response", MessageBuilder(3, 0x8000).question(wire_name("printer.local"), 1)},
        {"root name", MessageBuilder(3, 0).question(Bytes{0}, 1)},
        {"invalid UTF-8", MessageBuilder(3, 0).question(cat({Bytes{2, 0xc3, 0x28}, wire_name("local")}), 1)},
        {"type and class cut",
         MessageBuilder(3, 0).counts(1, 0, 0, 0).raw(cat({wire_name("a.local"), Bytes{0, 1, 0}}))},
        {"label past the end", MessageBuilder(3, 0).counts(1, 0, 0, 0).raw(Bytes{9, 'a'})},
        {"header only", Bytes(12, 0)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(mdns::parse_mdns_query_name(c.query)) << c.what;
}

TEST(MdnsLocalName, ReplyFromTheHostsAddresses) {
    std::vector<asio::ip::address> ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back(make_address("192.0.2." + std::to_string(i)));
    ten.insert(ten.begin() + 1, make_address("2001:db8::5"));

    const auto reply_to = [&](std::uint16_t type, std::uint16_t mtu, std::uint16_t flags = 0x0100) {
        const Bytes query = MessageBuilder(0x4242, flags).question(wire_name("nas.local"), type, 0x8001);
        const auto parsed = mdns::parse_mdns_query_name(query);
        EXPECT_TRUE(parsed);
        return mdns::encode_mdns_reply(query, *parsed, ten, mtu);
    };
    const auto a = reply_to(1, 1500);
    ASSERT_TRUE(a);
    EXPECT_EQ(((*a)[6] << 8 | (*a)[7]), 8);
    EXPECT_EQ((*a)[2], 0x81);  // QR, RD kept
    EXPECT_EQ((*a)[3], 0x80);  // RA, NOERROR
    const std::size_t question_end = 12 + wire_name("nas.local").size() + 4;
    EXPECT_EQ((*a)[question_end - 2], 0x00);  // unicast-response bit cleared
    ASSERT_EQ(a->size(), question_end + 8 * 16);
    const Bytes first_record(a->begin() + static_cast<std::ptrdiff_t>(question_end),
                             a->begin() + static_cast<std::ptrdiff_t>(question_end + 16));
    EXPECT_EQ(first_record, cat({pointer(12), u16(1), u16(1), u32(120), u16(4), Bytes{192, 0, 2, 1}}));

    const auto aaaa = reply_to(28, 1500, 0);
    ASSERT_TRUE(aaaa);
    EXPECT_EQ((*aaaa)[2], 0x80);
    EXPECT_EQ(((*aaaa)[6] << 8 | (*aaaa)[7]), 1);
    EXPECT_EQ(aaaa->size(), question_end + 28);

    const auto any = reply_to(255, 1500);
    ASSERT_TRUE(any);
    EXPECT_EQ(((*any)[6] << 8 | (*any)[7]), 8);

    const auto mx = reply_to(15, 1500);
    ASSERT_TRUE(mx);
    EXPECT_EQ(mx->size(), question_end);
    EXPECT_EQ(((*mx)[6] << 8 | (*mx)[7]), 0);

    // Records stop at the limit of MTU - 48: room for exactly two.
    const auto tight = reply_to(1, static_cast<std::uint16_t>(48 + question_end + 2 * 16 + 15));
    ASSERT_TRUE(tight);
    EXPECT_EQ(((*tight)[6] << 8 | (*tight)[7]), 2);
    EXPECT_FALSE(reply_to(1, 40));
    EXPECT_FALSE(reply_to(1, static_cast<std::uint16_t>(48 + question_end - 1)));
}

}  // namespace
