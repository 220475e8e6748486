// The multicast DNS source tests of the Home exchange and of the bridge,
// and the Home directory's member filter, as tables of edge cases.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "mesh_vpn/mdns/home_exchange/mdns_sources.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"

namespace {

using asio::ip::make_address;
using asio::ip::udp;
namespace mdns = korvane::mesh_vpn::mdns;

// Sets the scope on a separate IPv6 copy and assigns it back, because to_v6() returns by value. An
// IPv4 address has no scope, so a scope passed with one is silently ignored.
udp::endpoint source(const char* address, std::uint16_t port, unsigned long scope = 0) {
    asio::ip::address parsed = make_address(address);
    if (parsed.is_v6()) {
        asio::ip::address_v6 v6 = parsed.to_v6();
        v6.scope_id(scope);
        parsed = v6;
    }
    return udp::endpoint(parsed, port);
}

TEST(MdnsSourceAccepted, EdgeCases) {
    // The link-local address fe80::1 is left out of this set, so its rows can pass only through
    // interface index 3, not by being known.
    const mdns::MdnsBridgeSources enabled{true, 3, {make_address("192.168.1.20"), make_address("2001:db8::1")}};
    const mdns::MdnsBridgeSources disabled{false, 3, enabled.known};
    // An empty set and index 0: fe80::1 with scope 0 matches this index and passes, while the same
    // endpoint fails against index 3. Scope 0 is therefore not a wildcard for link-local sources.
    const mdns::MdnsBridgeSources index_zero{true, 0, {}};
    struct Case {
        const char* what;
        // Held by reference, so the three configurations must be declared before the table and
        // outlive it.
        const mdns::MdnsBridgeSources& bridge;
        udp::endpoint from;
        bool accepted;
    };
    // An IPv4 source needs port 5353 and membership in the set, whatever the IPv6 flag says. A
    // global IPv6 source needs the flag, membership, and a scope of either 0 or the bridge's
    // index: 2001:db8::1 passes with 0 and 3 but fails with 7. A link-local source needs the flag
    // and exactly the index, with no membership.
    const std::vector<Case> cases{
        {"known IPv4 from 5353", enabled, source("192.168.1.20", 5353), true},
        {"known IPv4 from 5354", enabled, source("192.168.1.20", 5354), false},
        {"IPv4 from 5354, any address", enabled, source("10.0.0.1", 5354), false},
        {"unknown IPv4", enabled, source("192.168.1.21", 5353), false},
        {"IPv4 ignores the IPv6 flag", disabled, source("192.168.1.20", 5353), true},
        {"0.0.0.0", enabled, source("0.0.0.0", 5353), false},
        {"IPv4 multicast", enabled, source("224.0.0.251", 5353), false},
        {"fe80::1 scope 0, index 3", enabled, source("fe80::1", 5353, 0), false},
        {"fe80::1 scope 0, index 0", index_zero, source("fe80::1", 5353, 0), true},
        {"fe80::1 with the index, not in the set", enabled, source("fe80::1", 5353, 3), true},
        {"fe80::1 with the index, IPv6 off", disabled, source("fe80::1", 5353, 3), false},
        {"fe80::1 with another index", enabled, source("fe80::1", 5353, 4), false},
        {"known global scope 0", enabled, source("2001:db8::1", 5353, 0), true},
        {"known global with the index", enabled, source("2001:db8::1", 5353, 3), true},
        {"known global, other scope", enabled, source("2001:db8::1", 5353, 7), false},
        {"known global, IPv6 off", disabled, source("2001:db8::1", 5353, 0), false},
        {"unknown global", enabled, source("2001:db8::2", 5353, 0), false},
        {"IPv6 unspecified", index_zero, source("::", 5353, 0), false},
        {"IPv6 multicast", enabled, source("ff02::fb", 5353, 3), false},
        {"known global from 53", enabled, source("2001:db8::1", 53, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mdns::mdns_source_accepted(c.bridge, c.from), c.accepted) << c.what;
}

TEST(HomeMdnsSource, ExchangeTestsAgainstScopeAndInterface) {
    const std::vector<korvane::platform::records::IpNetwork> approved{
        {make_address("192.168.1.0"), 24}, {make_address("192.168.1.128"), 25}, {make_address("2001:db8::"), 64}};
    const auto scope = mdns::build_home_mdns_scope("eth0", approved);
    asio::ip::address_v6 own = make_address("fe80::2").to_v6();
    // Scope 5 is what IPv6 sources are measured against: fe80::9 passes with 5 and fails with 6,
    // while 2001:db8::7 also passes with 0.
    own.scope_id(5);
    const mdns::HomeMdnsInterfaceAddresses both{asio::ip::make_address_v4("192.168.1.2"),
                                                mdns::Ipv6SocketAddress{own, 0, 0}};
    // Without an IPv6 address on the interface, even a source in an approved IPv6 network is
    // refused.
    const mdns::HomeMdnsInterfaceAddresses v4_only{asio::ip::make_address_v4("192.168.1.2"), std::nullopt};
    struct Case {
        const char* what;
        const mdns::HomeMdnsInterfaceAddresses& interface;
        udp::endpoint from;
        bool responder;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"approved IPv4", both, source("192.168.1.200", 5353), true, true},
        {"IPv4 out of range", both, source("192.168.2.1", 5353), true, false},
        {"approved IPv4, wrong port", both, source("192.168.1.9", 5354), false, false},
        {"IPv4 multicast", both, source("224.0.0.251", 5353), false, false},
        {"0.0.0.0", both, source("0.0.0.0", 5353), false, false},
        {"link-local, own scope", both, source("fe80::9", 5353, 5), true, true},
        {"link-local, foreign scope", both, source("fe80::9", 5353, 6), true, false},
        {"link-local without an interface IPv6 address", v4_only, source("fe80::9", 5353, 0), true, false},
        {"approved IPv6 scope 0", both, source("2001:db8::7", 5353, 0), true, true},
        {"approved IPv6 own scope", both, source("2001:db8::7", 5353, 5), true, true},
        {"approved IPv6 foreign scope", both, source("2001:db8::7", 5353, 6), true, false},
        {"approved IPv6 without an interface IPv6 address", v4_only, source("2001:db8::7", 5353), true, false},
        {"IPv6 out of range", both, source("2001:db9::7", 5353), true, false},
        {"IPv6 multicast", both, source("ff02::fb", 5353, 5), false, false},
        {"IPv6 unspecified", both, source("::", 5353), false, false},
    };
    for (const Case& c : cases) {
        // Checking both functions on the same endpoint shows which stage turned a source away.
        EXPECT_EQ(mdns::is_mdns_responder_source(c.from), c.responder) << c.what;
        EXPECT_EQ(mdns::accept_mdns_source(scope, c.interface, c.from), c.accepted) << c.what;
    }
}

TEST(HomeDirectoryMemberKept, ExcludedKnownAndEmptySet) {
    const std::unordered_set<std::string> none;
    const std::unordered_set<std::string> known{"alice", "bob"};
    struct Case {
        const char* excluded;
        const std::unordered_set<std::string>& set;
        const char* candidate;
        bool kept;
    };
    // A candidate is dropped if it equals the excluded name or is in the set. An empty set filters
    // nobody, so "carol" stays. The comparison respects case: "Host" is kept although "host" is
    // excluded.
    const std::vector<Case> cases{
        {"host", none, "host", false},  {"host", none, "carol", true},  {"host", known, "alice", false},
        {"host", known, "carol", true}, {"host", known, "host", false}, {"host", none, "Host", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(korvane::mesh_vpn::vpn_messages::directory_member_kept(c.excluded, c.set, c.candidate), c.kept)
            << c.excluded << " " << c.candidate;
}

}  // namespace
