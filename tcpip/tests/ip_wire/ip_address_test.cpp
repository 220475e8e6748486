/*
 * Fixes how addresses, endpoints, prefixes and protocol numbers are classified, compared and
 * printed, mostly through tables of inputs with expected results. IPv6 inputs go through v6, which
 * parses text with the C library, so the tables do not rely on a text parser of the address code.
 * Prefix lengths out of range need death tests, since the constructor stops the program instead of
 * returning an error.
 */
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace korvane::tcpip::ip_wire {
namespace {

Ipv6Address v6(const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    // inet_pton returns 1 only for a valid address. EXPECT records a bad text and carries on, so a
    // typo in a table shows up as a failure naming that text.
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return Ipv6Address(bytes);
}

TEST(IpAddress, PredicatesFollowEachFamilysRules) {
    struct Case {
        IpAddress address;
        bool unicast, unspecified, multicast, broadcast;
    };
    // Exactly one of the four flags holds in each row, so the kinds exclude one another here.
    // Loopback ::1 counts as unicast, and no IPv6 row is broadcast.
    const Case cases[] = {
        {Ipv4Address(192, 0, 2, 7), true, false, false, false},
        {Ipv4Address(0, 0, 0, 0), false, true, false, false},
        {Ipv4Address(255, 255, 255, 255), false, false, false, true},
        {Ipv4Address(224, 0, 0, 1), false, false, true, false},
        {Ipv4Address(239, 255, 255, 255), false, false, true, false},
        // Class E is neither multicast nor broadcast.
        {Ipv4Address(240, 0, 0, 1), true, false, false, false},
        {v6("2001:db8::1"), true, false, false, false},
        {v6("::"), false, true, false, false},
        {v6("::1"), true, false, false, false},
        {v6("ff02::1"), false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug_form(c.address));
        EXPECT_EQ(c.address.is_unicast(), c.unicast);
        EXPECT_EQ(c.address.is_unspecified(), c.unspecified);
        EXPECT_EQ(c.address.is_multicast(), c.multicast);
        EXPECT_EQ(c.address.is_broadcast(), c.broadcast);
    }
    EXPECT_TRUE(v6("::1").is_loopback());
    EXPECT_TRUE(v6("fe80::1").is_link_local());
    EXPECT_TRUE(v6("fe80::ffff:1:2:3").is_link_local());
    // Link-local means fe80:0:0:0 in the first 64 bits, not all of fe80::/10.
    EXPECT_FALSE(v6("fe80:0:0:1::1").is_link_local());
    EXPECT_FALSE(v6("febf::1").is_link_local());
}

TEST(IpAddress, Ipv6ScopesOrderUnknownAboveEveryKnownScope) {
    // The multicast rows differ in the low four bits of the second byte, which hold the scope:
    // ff05 gives 5, site-local, while 3 and 15 come out as Unknown. Among the unicast rows, 3fff::
    // is the last /16 of 2000::/3 and 4000:: the first one past it, hence Global and Unknown.
    const std::pair<const char*, Ipv6Scope> cases[] = {
        {"ff01::1", Ipv6Scope::InterfaceLocal},
        {"ff02::1", Ipv6Scope::LinkLocal},
        {"ff04::1", Ipv6Scope::AdminLocal},
        {"ff05::1", Ipv6Scope::SiteLocal},
        {"ff08::1", Ipv6Scope::OrganizationLocal},
        {"ff0e::1", Ipv6Scope::Global},
        {"ff03::1", Ipv6Scope::Unknown},
        {"ff0f::1", Ipv6Scope::Unknown},
        {"fe80::1", Ipv6Scope::LinkLocal},
        {"2001:db8::1", Ipv6Scope::Global},
        {"3fff::1", Ipv6Scope::Global},
        {"fc00::1", Ipv6Scope::Global},
        {"fd12:3456::1", Ipv6Scope::Global},
        {"::1", Ipv6Scope::Unknown},
        {"4000::1", Ipv6Scope::Unknown},
        {"fec0::1", Ipv6Scope::Unknown},
    };
    for (const auto& [text, scope] : cases) {
        EXPECT_EQ(v6(text).scope(), scope) << text;
    }
    EXPECT_LT(Ipv6Scope::Global, Ipv6Scope::Unknown);
    EXPECT_LT(Ipv6Scope::LinkLocal, Ipv6Scope::SiteLocal);
}

TEST(IpAddress, DisplayFormsAreDottedQuadAndRfc5952Text) {
    EXPECT_EQ(to_string(IpAddress(Ipv4Address(192, 0, 2, 1))), "192.0.2.1");
    // RFC 5952 sections 4.1 to 4.3 and 5.
    const std::pair<const char*, const char*> cases[] = {
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"2001:db8::1:0:0:0:1", "2001:db8:0:1::1"},        // the longest run
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"ff02::1:ff00:2", "ff02::1:ff00:2"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_string(v6(input)), expected) << input;
    }
    EXPECT_EQ(debug_form(IpAddress(Ipv4Address(10, 77, 0, 1))), "Ipv4(10.77.0.1)");
    EXPECT_EQ(debug_form(IpAddress(v6("fd77:a4c1:5e29::1"))), "Ipv6(fd77:a4c1:5e29::1)");
    EXPECT_EQ(fmt::format("{}", IpAddress(v6("2001:db8::2"))), "2001:db8::2");
}

TEST(IpAddress, EndpointsDisplayWithoutBrackets) {
    EXPECT_EQ(to_string(IpEndpoint{Ipv4Address(10, 77, 0, 1), 53}), "10.77.0.1:53");
    // The port follows after one more colon, so this text also reads as the address
    // fd77:a4c1:5e29::1:53. The bracketed form keeps the two apart.
    EXPECT_EQ(to_string(IpEndpoint{v6("fd77:a4c1:5e29::1"), 53}), "fd77:a4c1:5e29::1:53");
    EXPECT_EQ(to_string(IpListenEndpoint{std::nullopt, 443}), "*:443");
    EXPECT_EQ(to_string(IpListenEndpoint{IpAddress(Ipv4Address(0, 0, 0, 1)), 80}), "0.0.0.1:80");
}

TEST(IpAddress, BracketedEndpointsSetAnIpv6AddressApartFromItsPort) {
    EXPECT_EQ(to_bracketed_string(IpEndpoint{Ipv4Address(192, 0, 2, 7), 53}), "192.0.2.7:53");
    EXPECT_EQ(to_bracketed_string(IpEndpoint{v6("fd77:a4c1:5e29::1"), 53}), "[fd77:a4c1:5e29::1]:53");
    EXPECT_EQ(to_bracketed_string(IpEndpoint{v6("::"), 0}), "[::]:0");
}

TEST(IpCidr, ContainmentComparesTheLeadingPrefixBits) {
    struct Case {
        IpCidr cidr;
        IpAddress address;
        bool contained;
    };
    const Case cases[] = {
        {IpCidr(Ipv4Address(0, 0, 0, 1), 0), Ipv4Address(203, 0, 113, 9), true},
        {IpCidr(Ipv4Address(0, 0, 0, 1), 0), v6("::1"), false},  // other family
        {IpCidr(v6("::1"), 0), v6("2001:db8::77"), true},
        {IpCidr(Ipv4Address(10, 77, 0, 0), 16), Ipv4Address(10, 77, 255, 3), true},
        {IpCidr(Ipv4Address(10, 77, 0, 0), 16), Ipv4Address(10, 78, 0, 3), false},
        {IpCidr(Ipv4Address(192, 0, 2, 128), 25), Ipv4Address(192, 0, 2, 200), true},
        {IpCidr(Ipv4Address(192, 0, 2, 128), 25), Ipv4Address(192, 0, 2, 127), false},
        {IpCidr(Ipv4Address(192, 0, 2, 1), 32), Ipv4Address(192, 0, 2, 1), true},
        {IpCidr(Ipv4Address(192, 0, 2, 1), 32), Ipv4Address(192, 0, 2, 2), false},
        {IpCidr(v6("fd77:a4c1:5e29::"), 48), v6("fd77:a4c1:5e29:1::5"), true},
        {IpCidr(v6("fd77:a4c1:5e29::"), 48), v6("fd77:a4c1:5e2a::5"), false},
        // A partial byte: /61 keeps the top five bits of byte 7.
        {IpCidr(v6("2001:db8:0:f8::"), 61), v6("2001:db8:0:ff::1"), true},
        {IpCidr(v6("2001:db8:0:f8::"), 61), v6("2001:db8:0:f7::1"), false},
        {IpCidr(v6("2001:db8::1"), 128), v6("2001:db8::1"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cidr.contains(c.address), c.contained)
            << debug_form(c.cidr.address()) << "/" << int(c.cidr.prefix_len()) << " " << debug_form(c.address);
    }
}

TEST(IpCidr, SubnetBroadcastSetsEveryHostBit) {
    EXPECT_EQ(IpCidr(Ipv4Address(0, 0, 0, 1), 0).broadcast(), Ipv4Address(255, 255, 255, 255));
    EXPECT_EQ(IpCidr(Ipv4Address(192, 0, 2, 9), 24).broadcast(), Ipv4Address(192, 0, 2, 255));
    // /30 leaves two host bits: 9 is 1001 in binary, and setting both gives 1011, which is 11.
    EXPECT_EQ(IpCidr(Ipv4Address(10, 77, 3, 9), 30).broadcast(), Ipv4Address(10, 77, 3, 11));
    // A /31 or /32 has no address to spare for broadcast, and IPv6 has no broadcast at all, so the
    // result is empty.
    EXPECT_EQ(IpCidr(Ipv4Address(10, 0, 0, 0), 31).broadcast(), std::nullopt);
    EXPECT_EQ(IpCidr(Ipv4Address(10, 0, 0, 0), 32).broadcast(), std::nullopt);
    EXPECT_EQ(IpCidr(v6("2001:db8::"), 64).broadcast(), std::nullopt);
}

TEST(IpCidrDeathTest, PrefixLongerThanTheAddressStopsTheProgram) {
    // The second argument is matched against what the dying child process writes to stderr, so the
    // wording of the assertion is part of the test. Lengths 32 and 128 themselves are accepted in
    // the tests above.
    EXPECT_DEATH(IpCidr(Ipv4Address(10, 0, 0, 0), 33), "assertion failed: prefix_len <= 32");
    EXPECT_DEATH(IpCidr(v6("::"), 129), "assertion failed: prefix_len <= 128");
}

TEST(IpProtocol, EveryNumberConvertsBothWaysAndNamesTheKnownOnes) {
    // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and never
    // reach 256.
    for (unsigned n = 0; n < 256; ++n) {
        // Numbers without a name must survive too, so the conversion may not fold them into one
        // unknown value: 3 and 255 still print their number below.
        const IpProtocol protocol = ip_protocol_from_number(static_cast<std::uint8_t>(n));
        EXPECT_EQ(ip_protocol_number(protocol), n);
    }
    const std::pair<unsigned, const char*> names[] = {
        {0, "HopByHop"},   {1, "Icmp"},           {2, "Igmp"},     {6, "Tcp"},     {17, "Udp"},       {43, "Ipv6Route"},
        {44, "Ipv6Frag"},  {50, "IpSecEsp"},      {51, "IpSecAh"}, {58, "Icmpv6"}, {59, "Ipv6NoNxt"}, {60, "Ipv6Opts"},
        {3, "Unknown(3)"}, {255, "Unknown(255)"},
    };
    for (const auto& [number, name] : names) {
        EXPECT_EQ(debug_form(ip_protocol_from_number(static_cast<std::uint8_t>(number))), name);
    }
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
