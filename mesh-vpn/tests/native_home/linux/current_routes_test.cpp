// The current routes in a network namespace made for the test, against what
// `ip -j addr` and `ip -j route` (both families) show there.
#include "mesh_vpn/native_home/linux/current_routes.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::home_helper::canonical_prefix;
using korvane::platform::records::IpNetwork;
using korvane::platform::records::parse_ip_address;
using korvane::test_support::add_quiet_veth;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;

std::string network_text(const std::string& address, unsigned prefix_length) {
    const auto parsed = parse_ip_address(address);
    EXPECT_TRUE(parsed.has_value()) << address;
    // The failed expectation is already recorded; returning the raw text avoids reading a value
    // that is not there.
    if (!parsed) return address;
    return korvane::platform::records::to_string(
        canonical_prefix(IpNetwork{*parsed, static_cast<std::uint8_t>(prefix_length)}));
}

// The routes the rules derive from `ip -j` output: address networks of
// interfaces that are not loopback nor excluded, then main-table routes with
// a prefix, not through the excluded link and not to a loopback network.
std::set<std::string> expected_routes(std::optional<std::string> excluded_name) {
    // A set, because one network turns up several times: as the network of each address in it and
    // again as the connected route the kernel adds for it.
    std::set<std::string> routes;
    for (const auto& link : nlohmann::json::parse(ip({"-j", "addr"}))) {
        const auto flags = link.value("flags", nlohmann::json::array());
        if (std::find(flags.begin(), flags.end(), "LOOPBACK") != flags.end()) continue;
        // An empty optional equals no string, so without an excluded name this check drops
        // nothing.
        if (excluded_name == link.at("ifname").get<std::string>()) continue;
        for (const auto& address : link.at("addr_info"))
            routes.insert(network_text(address.at("local"), address.at("prefixlen")));
    }
    for (const char* family : {"-4", "-6"}) {
        // Without a table argument ip lists the main table only, so the host and broadcast entries
        // of the local table do not appear here.
        for (const auto& route : nlohmann::json::parse(ip({"-j", family, "route"}))) {
            const auto destination = route.at("dst").get<std::string>();
            if (destination == "default") continue;
            if (route.contains("dev") && excluded_name == route.at("dev").get<std::string>()) continue;
            const auto slash = destination.find('/');
            const std::string address = destination.substr(0, slash);
            const unsigned length = slash == std::string::npos ? (address.find(':') == std::string::npos ? 32 : 128)
                                                               : std::stoul(destination.substr(slash + 1));
            if (length == 0 || address.starts_with("127.") || address == "::1") continue;
            routes.insert(network_text(address, length));
        }
    }
    return routes;
}

// Text lets a failed comparison print readable networks, and the set makes the order of the routes
// irrelevant.
std::set<std::string> texts(const korvane::mesh_vpn::home_helper::RouteSet& routes) {
    std::set<std::string> out;
    for (const auto& route : routes)
        out.insert(korvane::platform::records::to_string(route));
    return out;
}

// Addresses, routes of both families (also through the link that will be
// excluded and to loopback), a blackhole route and a default route.
void set_up_networks() {
    // The order matters: the kernel refuses a route through a link that is down, so kv2 is brought
    // up first. Turning address generation off before that keeps automatic link-local addresses
    // out of both listings, and nodad makes the IPv6 address usable at once.
    add_quiet_veth();
    ip_batch({"link add kv2 type veth peer name kv3", "link set dev kv2 addrgenmode none",
              "link set dev kv3 addrgenmode none", "link set kv2 up", "addr add 192.0.2.10/24 dev kv0",
              "addr add 10.20.30.40/16 dev kv0", "addr add 2001:db8:1::5/64 dev kv0 nodad",
              "addr add 198.18.0.9/15 dev kv2", "addr add 127.0.0.2/8 dev lo", "route add 198.51.100.0/24 dev kv0",
              "route add 203.0.113.128/25 dev kv2", "route add default dev kv0", "route add 127.1.0.0/16 dev kv0",
              "route add blackhole 100.64.0.0/10", "route add 2001:db8:5::/48 dev kv0",
              "route add 2001:db8:6::/48 dev kv2", "route add ::/0 dev kv0"});
}

TEST(KernelPeerCurrentRoutes, EqualWhatIpShows) {
    const auto unavailable = in_private_network([] {
        set_up_networks();
        const auto routes = read_current_routes(std::nullopt);
        ASSERT_TRUE(routes.has_value()) << debug_form(routes.error());
        EXPECT_EQ(texts(*routes), expected_routes(std::nullopt));
        EXPECT_TRUE(texts(*routes).contains("198.18.0.0/15"));
        EXPECT_TRUE(texts(*routes).contains("100.64.0.0/10"));
        EXPECT_FALSE(texts(*routes).contains("127.1.0.0/16"));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerCurrentRoutes, LeaveOutTheExcludedLink) {
    const auto unavailable = in_private_network([] {
        set_up_networks();
        // The reader takes the link by index, the expectation by name; both mean kv2.
        const auto routes = read_current_routes(::if_nametoindex("kv2"));
        ASSERT_TRUE(routes.has_value()) << debug_form(routes.error());
        EXPECT_EQ(texts(*routes), expected_routes("kv2"));
        // The first is the network of an address on kv2, the second a plain route through it, so
        // both sources of routes have to honour the exclusion. The route through kv0 below has to
        // stay.
        EXPECT_FALSE(texts(*routes).contains("198.18.0.0/15"));
        EXPECT_FALSE(texts(*routes).contains("2001:db8:6::/48"));
        EXPECT_TRUE(texts(*routes).contains("2001:db8:5::/48"));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerCurrentRoutes, AnInterfaceHoldsAtMostThirtyTwoAddresses) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        std::vector<std::string> commands;
        for (int i = 1; i <= 32; ++i)
            commands.push_back("addr add 192.0.2." + std::to_string(i) + "/24 dev kv0");
        ip_batch(commands);
        EXPECT_TRUE(read_current_routes(std::nullopt).has_value());
        // The 33rd address is IPv6, which shows that both families count towards one limit.
        ip({"addr", "add", "2001:db8::33/64", "dev", "kv0", "nodad"});
        const auto refused = read_current_routes(std::nullopt);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(debug_form(refused.error()), R"(Config("Home interface address inventory exceeds its limit"))");
        // The excluded link's addresses are not counted.
        EXPECT_TRUE(read_current_routes(::if_nametoindex("kv0")).has_value());
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
