// The network inventory in a network namespace made for the test: what it
// keeps and leaves out, and its address and route limits, each at the limit
// and one past (the interface limit is the interface list's own).
#include "mesh_vpn/native_home/linux/network_inventory.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux;
using korvane::mesh_vpn::errors::debug_form;
using korvane::platform::records::to_string;
using korvane::test_support::add_quiet_veth;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;

// Turns the routes into text and collects them in a set, so the tests compare which networks are
// present without depending on the order in which the inventory lists them.
std::set<std::string> route_texts(const NetworkInventory& inventory) {
    std::set<std::string> out;
    for (const auto& route : inventory.routes)
        out.insert(to_string(route));
    return out;
}

// Folds the result into one string, so a single comparison covers both outcomes: "accepted", or
// the debug form of the error, which shows its class as well as its text. left_out is the index of
// the interface to skip; nullopt skips none.
std::string refusal(std::optional<std::uint32_t> left_out) {
    const auto inventory = take_network_inventory(left_out);
    if (inventory) return "accepted";
    return debug_form(inventory.error());
}

TEST(NetworkInventory, CurrentNetworkChangedIsAConfigurationError) {
    EXPECT_EQ(debug_form(err_current_network_changed().error()),
              R"(Config("The current network changed; reconnect Home to validate its routes and DNS"))");
}

TEST(KernelPeerNetworkInventory, KeepsAddressesAndNetworksOfTheMainTable) {
    // The lambda runs inside the private namespace, and a non-empty return is the reason it could
    // not run, which becomes the skip message below. An ASSERT that fails in here leaves the
    // lambda alone, not the test function.
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        ip_batch({"link add kv2 type veth peer name kv3", "link set dev kv2 addrgenmode none",
                  "link set dev kv3 addrgenmode none", "link set kv2 up", "addr add 192.0.2.10/24 dev kv0",
                  "addr add 2001:db8:1::5/64 dev kv0 nodad", "addr add 198.18.0.9/15 dev kv2",
                  "addr add 127.0.0.2/8 dev lo", "addr add 192.168.1.7/24 dev kv0",
                  "route add 192.168.1.0/24 dev kv2 metric 7", "route add 203.0.113.128/25 dev kv2",
                  "route add default dev kv0", "route add ::/0 dev kv0", "route add 127.1.0.0/16 dev kv0",
                  "route add 2001:db8:5::/48 dev kv0", "route add 198.51.100.0/24 dev kv0 table 77"});
        const auto inventory = take_network_inventory(std::nullopt);
        ASSERT_TRUE(inventory.has_value()) << debug_form(inventory.error());
        std::vector<std::string> addresses;
        for (const auto& address : inventory->addresses)
            addresses.push_back(to_string(address));
        // Loopback's addresses are left out; IPv4 comes first.
        EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.10", "192.168.1.7", "198.18.0.9", "2001:db8:1::5"}));
        // The address 192.168.1.7/24 gives the network 192.168.1.0/24, listed
        // once beside the route through kv2; no default, loopback or other
        // table's route.
        EXPECT_EQ(route_texts(*inventory),
                  (std::set<std::string>{"192.0.2.0/24", "192.168.1.0/24", "198.18.0.0/15", "203.0.113.128/25",
                                         "2001:db8:1::/64", "2001:db8:5::/48"}));

        const auto without_kv2 = take_network_inventory(::if_nametoindex("kv2"));
        ASSERT_TRUE(without_kv2.has_value()) << debug_form(without_kv2.error());
        EXPECT_FALSE(without_kv2->addresses.contains(*korvane::platform::records::parse_ip_address("198.18.0.9")));
        EXPECT_EQ(route_texts(*without_kv2),
                  (std::set<std::string>{"192.0.2.0/24", "192.168.1.0/24", "2001:db8:1::/64", "2001:db8:5::/48"}));
        EXPECT_TRUE(without_kv2->addresses.contains(*korvane::platform::records::parse_ip_address("192.168.1.7")));
        EXPECT_NE(*without_kv2, *inventory);
        // Reading an unchanged network again must give an equal inventory, or a comparison would
        // report a change where there was none.
        EXPECT_EQ(*take_network_inventory(std::nullopt), *inventory);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerNetworkInventory, ThirtyThreeAddressesAreRefusedUnlessLeftOutOrLoopback) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        std::vector<std::string> commands;
        // Each interface gets 33 addresses. With kv0 left out, the 33 on loopback are still there
        // and the inventory is accepted, so loopback doesn't count towards the limit.
        for (int i = 1; i <= 33; ++i) {
            commands.push_back("addr add 192.0.2." + std::to_string(i) + "/24 dev kv0");
            commands.push_back("addr add 127.0.3." + std::to_string(i) + "/8 dev lo");
        }
        ip_batch(commands);
        EXPECT_EQ(refusal(std::nullopt), R"(Config("Home interface address inventory exceeds its limit"))");
        EXPECT_EQ(refusal(::if_nametoindex("kv0")), "accepted");
        ip({"addr", "del", "192.0.2.33/24", "dev", "kv0"});
        EXPECT_EQ(refusal(std::nullopt), "accepted");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerNetworkInventory, MoreThan4096RoutesAreRefused) {
    const auto unavailable = in_private_network([] {
        std::size_t present = 0;
        for (const char* family : {"-4", "-6"})
            present += nlohmann::json::parse(ip({"-j", family, "route", "show", "table", "main"})).size();
        std::vector<std::string> commands;
        for (std::size_t i = present; i < kMaxRouteEntries; ++i)
            commands.push_back("route add blackhole 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                               ".0/24");
        ip_batch(commands);
        EXPECT_EQ(refusal(std::nullopt), "accepted");
        // One IPv6 route on top of the IPv4 filling goes past the limit, which shows that both
        // families share one total.
        ip({"route", "add", "blackhole", "2001:db8:ffff::/48"});
        EXPECT_EQ(refusal(std::nullopt), R"(Route("Home route inventory exceeds its limit"))");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
