/*
 * Round-trips ICMPv4 and ICMPv6 messages through their representations, and feeds altered bytes to
 * the parsers to fix what they refuse. A message has to pass the length check of the packet view
 * before it is parsed into a representation. The retyping helpers recompute the checksum after a
 * change, so a refusal comes from the type, code or length and not from a stale sum. ICMPv6
 * checksums also cover the IP addresses, so emitting, retyping and parsing share kA6 and kB6.
 */
#include "tcpip/ip_wire/icmpv4.hpp"
#include "tcpip/ip_wire/icmpv6.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::ip_wire {
namespace {

using test::Bytes;

const Ipv6Address kA6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10);
const Ipv6Address kB6(0xfd00, 5, 0, 0, 0, 0, 0, 2);

const std::uint8_t kData[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::expected<Icmpv4Repr, Error> parse4(std::span<const std::uint8_t> message, ChecksumCaps caps = {}) {
    return test::then(Icmpv4Packet::new_checked(message),
                      [&](const Icmpv4Packet& p) { return Icmpv4Repr::parse(p, caps); });
}

std::expected<Icmpv6Repr, Error> parse6(std::span<const std::uint8_t> message, ChecksumCaps caps = {}) {
    return test::then(Icmpv6Packet::new_checked(message),
                      [&](const Icmpv6Packet& p) { return Icmpv6Repr::parse(kA6, kB6, p, caps); });
}

Bytes emit4(const Icmpv4Repr& repr) {
    // The fill is not zero, so a byte that emit leaves unwritten shows up, as in the check for
    // four zero bytes at offset 4.
    Bytes out(repr.buffer_len(), 0xcc);
    repr.emit(out, ChecksumCaps{});
    return out;
}

Bytes emit6(const Icmpv6Repr& repr) {
    Bytes out(repr.buffer_len(), 0xcc);
    repr.emit(kA6, kB6, out, ChecksumCaps{});
    return out;
}

// Rewrites type and code of an ICMPv6 message and fixes its checksum.
Bytes retyped6(Bytes message, std::uint8_t type, std::uint8_t code) {
    message[0] = type;
    message[1] = code;
    // The checksum field lies inside the summed bytes and must be zero while the sum is taken; the
    // old value would otherwise count towards the new one.
    message[2] = message[3] = 0;
    // The pseudo-header includes the message length, so the sum is only right once the message has
    // its final size.
    const std::uint16_t sum = checksum_for(
        pseudo_header_sum(kA6, kB6, IpProtocol::Icmpv6, static_cast<std::uint32_t>(message.size())), message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return message;
}

Bytes retyped4(Bytes message, std::uint8_t type, std::uint8_t code) {
    message[0] = type;
    message[1] = code;
    message[2] = message[3] = 0;
    const std::uint16_t sum = checksum_for(0, message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return message;
}

TEST(Icmpv4Repr, MessagesSurviveEmitAndParse) {
    // The announced payload length equals the data quoted, since the IPv4 parse refuses a quoted
    // header that announces more than follows it.
    const Ipv4Repr quoted{Ipv4Address(203, 0, 113, 10), Ipv4Address(198, 18, 0, 2), IpProtocol::Udp, sizeof kData, 3};
    // Covers empty data, the largest sequence number and reason 200, which must come back
    // unchanged: an unfamiliar unreachable code is kept, not refused.
    const Icmpv4Repr reprs[] = {
        {Icmpv4Repr::EchoRequest{0xbeef, 9, kData}},
        {Icmpv4Repr::EchoReply{1, 0xffff, {}}},
        {Icmpv4Repr::DstUnreachable{Icmpv4DstUnreachable::PortUnreachable, quoted, kData}},
        {Icmpv4Repr::DstUnreachable{static_cast<Icmpv4DstUnreachable>(200), quoted, kData}},
        {Icmpv4Repr::TimeExceeded{Icmpv4TimeExceeded::FragExpired, quoted, kData}},
    };
    for (const Icmpv4Repr& repr : reprs) {
        const Bytes message = emit4(repr);
        EXPECT_EQ(parse4(message), repr) << test::to_hex(message);
    }
    EXPECT_EQ(Icmpv4Repr(reprs[0]).buffer_len(), 8 + sizeof kData);
    // 8 bytes of ICMP header and 20 of quoted IPv4 header come before the data: 28 + 11 = 39.
    EXPECT_EQ(Icmpv4Repr(reprs[2]).buffer_len(), 28 + sizeof kData);
    // Error messages carry four unused zero bytes and the quoted header.
    const Bytes error = emit4(reprs[2]);
    EXPECT_EQ(test::to_hex(std::span(error).first(2)), "0303");
    EXPECT_EQ(test::to_hex(std::span(error).subspan(4, 4)), "00000000");
    EXPECT_EQ(error[8], 0x45);
}

TEST(Icmpv4Repr, RefusesWhatTheStackDoesNotRead) {
    const Bytes echo = emit4({Icmpv4Repr::EchoRequest{1, 2, kData}});
    EXPECT_FALSE(parse4(retyped4(echo, 8, 1)));  // echo with a code
    EXPECT_FALSE(parse4(retyped4(echo, 0, 3)));
    EXPECT_FALSE(parse4(retyped4(echo, 5, 0)));   // redirect
    EXPECT_FALSE(parse4(retyped4(echo, 13, 0)));  // timestamp
    EXPECT_FALSE(parse4(std::span(echo).first(7)));
    Bytes corrupt = echo;
    corrupt.back() ^= 0x40;
    EXPECT_FALSE(parse4(corrupt));
    ChecksumCaps unchecked;
    // ComputeOnly fills in checksums on emit but does not verify them on parse, so the flipped bit
    // goes unnoticed.
    unchecked.icmpv4 = ChecksumMode::ComputeOnly;
    EXPECT_TRUE(parse4(corrupt, unchecked));
}

TEST(Icmpv4Repr, EmitWritesAsMuchDataAsFits) {
    const Icmpv4Repr repr{Icmpv4Repr::EchoReply{1, 2, kData}};
    // 12 bytes hold the 8-byte header and 4 of the 11 data bytes. The checksum has to cover just
    // those 12, or the parse below would fail.
    Bytes out(12, 0xcc);
    repr.emit(out, ChecksumCaps{});
    EXPECT_EQ(test::to_hex(std::span(out).subspan(8)), "01020304");
    auto parsed = parse4(out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Icmpv4Repr::EchoReply>(parsed->message).data.size(), 4u);
}

TEST(Icmpv6Repr, MessagesSurviveEmitAndParse) {
    // The quoted packet travels from kB6 to kA6, against the direction of the error. It announces
    // 300 bytes although at most 11 are quoted, which the IPv6 parse accepts.
    const Ipv6Repr quoted{kB6, kA6, IpProtocol::Udp, 300, 1};
    static const std::uint8_t sources[32] = {0xfe, 0x80};
    const Icmpv6Repr reprs[] = {
        {Icmpv6Repr::EchoRequest{0xbeef, 9, kData}},
        {Icmpv6Repr::EchoReply{1, 0xffff, {}}},
        {Icmpv6Repr::DstUnreachable{Icmpv6DstUnreachable::PortUnreachable, quoted, kData}},
        {Icmpv6Repr::DstUnreachable{static_cast<Icmpv6DstUnreachable>(77), quoted, {}}},
        {Icmpv6Repr::PktTooBig{1280, quoted, kData}},
        {Icmpv6Repr::TimeExceeded{Icmpv6TimeExceeded::FragReassemExceeded, quoted, kData}},
        {Icmpv6Repr::ParamProblem{Icmpv6ParamProblem::UnrecognizedNxtHdr, 40, quoted, kData}},
        {MldRepr{MldRepr::Query{125, Ipv6Address(0xff02, 0, 0, 0, 0, 0, 0, 0xfb), true, 7, 60, 2, sources}}},
        {MldRepr{MldRepr::Report{2, kData}}},
    };
    for (const Icmpv6Repr& repr : reprs) {
        const Bytes message = emit6(repr);
        EXPECT_EQ(parse6(message), repr) << test::to_hex(message);
    }
    // Field placement: pointer and MTU at offset 4, quoted header at 8.
    const Bytes problem = emit6(reprs[6]);
    EXPECT_EQ(test::to_hex(std::span(problem).first(2)), "0401");
    EXPECT_EQ(test::to_hex(std::span(problem).subspan(4, 4)), "00000028");
    EXPECT_EQ(problem[8], 0x60);
    const Bytes query = emit6(reprs[7]);
    // 0x0f is the flag bit 0x08 together with the value 7, 0x3c is 60, and 0x0002 counts the
    // sources.
    EXPECT_EQ(test::to_hex(std::span(query).subspan(24, 4)), "0f3c0002");
}

TEST(Icmpv6Repr, ErrorMessagesStopAtTheMinimumMtu) {
    const Ipv6Repr quoted{kB6, kA6, IpProtocol::Tcp, 1400, 64};
    std::vector<std::uint8_t> big(1400, 0x5a);
    const Icmpv6Repr repr{Icmpv6Repr::PktTooBig{1280, quoted, big}};
    // The minimum MTU of 1280 less 40 for the IPv6 header. Of these 1240 bytes, 48 go to the
    // ICMPv6 and quoted headers, leaving 1192 of the 1400 data bytes.
    EXPECT_EQ(repr.buffer_len(), 1240u);
    const Bytes message = emit6(repr);
    auto parsed = parse6(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Icmpv6Repr::PktTooBig>(parsed->message).data.size(), 1240u - 48);
    // The limit applies to error messages; an echo keeps all its data, 8 + 1400.
    EXPECT_EQ(Icmpv6Repr({Icmpv6Repr::EchoRequest{1, 1, big}}).buffer_len(), 1408u);
}

TEST(Icmpv6Repr, TypeLengthsAndCodes) {
    const Bytes echo = emit6({Icmpv6Repr::EchoRequest{1, 2, kData}});
    // Known type, long enough: only these representations exist.
    struct Case {
        std::uint8_t type, code;
        std::size_t size;
        bool new_checked, parses;
    };
    // A type can pass the view and still have no representation, as 133 to 137 do. Type 1 with 47
    // bytes passes the view, but the 39 bytes after the ICMPv6 header cannot hold a 40-byte quoted
    // header. Type 1 keeps the unfamiliar code 9, while type 2 refuses code 1.
    const Case cases[] = {
        {128, 0, 8, true, true},   {128, 1, 19, true, false},  {129, 2, 19, true, false},  {1, 9, 48, true, true},
        {1, 0, 47, true, false},   {2, 0, 48, true, true},     {2, 1, 48, true, false},    {3, 5, 48, true, true},
        {4, 3, 48, true, true},    {130, 0, 28, true, true},   {130, 0, 27, false, false}, {130, 1, 28, true, false},
        {143, 0, 8, true, true},   {143, 1, 8, true, false},   {143, 0, 7, false, false},  {133, 0, 8, true, false},
        {134, 0, 16, true, false}, {134, 0, 15, false, false}, {135, 0, 24, true, false},  {135, 0, 23, false, false},
        {136, 0, 24, true, false}, {137, 0, 40, true, false},  {137, 0, 39, false, false}, {155, 0, 40, false, false},
        {0, 0, 40, false, false},  {5, 0, 40, false, false},   {200, 0, 40, false, false},
    };
    for (const Case& c : cases) {
        Bytes message(c.size, 0);
        // A quoted header at offset 8 thus consists of kData and zeros. Its version nibble is 0
        // and its length field 0x0506, yet 48-byte errors such as type 1 parse: neither field is
        // checked in a quote.
        std::copy_n(echo.begin(), std::min(echo.size(), c.size), message.begin());
        message = retyped6(message, c.type, c.code);
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " code " << int(c.code) << " size " << c.size);
        EXPECT_EQ(Icmpv6Packet::new_checked(message).has_value(), c.new_checked);
        EXPECT_EQ(parse6(message).has_value(), c.parses);
    }
    Bytes corrupt = echo;
    corrupt[9] ^= 1;
    EXPECT_FALSE(parse6(corrupt));
    ChecksumCaps unchecked;
    unchecked.icmpv6 = ChecksumMode::Off;
    EXPECT_TRUE(parse6(corrupt, unchecked));
}

TEST(Icmpv6Type, DisplayTexts) {
    // A type without a text prints as its number, as 42 does. Type 155 has a text even though the
    // packet view refuses it.
    const std::pair<unsigned, const char*> texts[] = {
        {1, "destination unreachable"},     {2, "packet too big"},        {3, "time exceeded"},
        {4, "parameter problem"},           {128, "echo request"},        {129, "echo reply"},
        {130, "multicast listener query"},  {133, "router solicitation"}, {134, "router advertisement"},
        {135, "neighbor solicitation"},     {136, "neighbor advert"},     {137, "redirect"},
        {143, "multicast listener report"}, {155, "RPL control message"}, {42, "42"},
    };
    for (const auto& [type, text] : texts) {
        EXPECT_EQ(fmt::format("{}", static_cast<Icmpv6Type>(type)), text);
    }
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
