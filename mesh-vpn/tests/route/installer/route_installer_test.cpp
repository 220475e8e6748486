// The route installer: the choice of the underlay route from a listing, and
// relay and Home routes against the kernel inside an isolated host with a
// TUN device and a veth to a router, checked with `ip -j route`.
#include "mesh_vpn/route/installer/route_installer.hpp"

#include <linux/rtnetlink.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "native_home/linux/policy_support.hpp"
#include "support/ip_values.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::route::installer {
namespace {

using native_home::linux::test::error_text;
using native_home::linux::test::kernel_dumps;
using native_home::linux::test::open_tunnel;
using native_home::linux::test::tunnel_index;
using test_support::in_isolated_host;
using test_support::ip_batch;
using test_support::net;

// The main-table routes with exactly this prefix, as `ip -j` prints them.
nlohmann::json main_routes(const std::string& prefix) {
    const char* family = prefix.find(':') == std::string::npos ? "-4" : "-6";
    return nlohmann::json::parse(test_support::ip({"-j", family, "route", "show", "table", "main", "exact", prefix}));
}

// Builds a listing entry. Table 254 is the kernel's main table. An empty gateway means the
// destination is directly on the link, and an empty metric means that the listing gave none.
SystemRoute listed(const char* prefix, std::optional<const char*> gateway, std::uint32_t index,
                   std::optional<std::uint32_t> metric, std::uint8_t table = 254, std::uint8_t type = RTN_UNICAST) {
    SystemRoute route;
    route.destination = net(prefix).address;
    route.prefix_length = net(prefix).prefix_length;
    if (gateway) route.gateway = test_support::ip(*gateway);
    route.if_index = index;
    route.metric = metric;
    route.table = table;
    route.route_type = type;
    return route;
}

TEST(UnderlayRoute, IsTheRouteTheKernelWouldChoose) {
    constexpr std::uint32_t kTunnel = 9;
    const std::vector<SystemRoute> snapshot{
        listed("0.0.0.0/0", "192.0.2.1", 2, 600),
        listed("0.0.0.0/0", "192.0.3.1", 3, 100),
        listed("0.0.0.0/1", std::nullopt, kTunnel, 5),
        listed("198.51.100.0/24", std::nullopt, 0, std::nullopt, 254, RTN_BLACKHOLE),
        listed("203.0.113.0/24", "192.0.2.1", 2, 0, 64),
        listed("192.0.2.0/24", std::nullopt, 2, std::nullopt),
        listed("2001:db8::/64", std::nullopt, kTunnel, 256),
    };
    struct Case {
        const char* name;
        const char* relay;
        std::optional<SystemRoute> expected;  // none: no route reaches it
    };
    const Case cases[] = {
        {"lowest metric among defaults", "198.51.100.9", listed("198.51.100.9/32", "192.0.3.1", 3, 100, 0)},
        {"other tables are not searched", "203.0.113.5", listed("203.0.113.5/32", "192.0.3.1", 3, 100, 0)},
        {"longest prefix, without gateway", "192.0.2.77", listed("192.0.2.77/32", std::nullopt, 2, 0, 0)},
        {"tunnel routes are skipped", "2001:db8::5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = find_underlay_route(test_support::ip(c.relay), kTunnel, snapshot);
        if (!c.expected) {
            // 2001:db8::5 is covered only by the tunnel's route. Using that would send the relay's
            // own traffic into the tunnel, so the result is an error that names the relay.
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(error_text(found.error()), std::string("no underlay route reaches relay ") + c.relay) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name << ": " << error_text(found.error());
        EXPECT_EQ(*found, *c.expected) << c.name << ": " << describe_route(*found);
    }
    // Pins the text form, which error messages also use. Optional fields without a value print as
    // None.
    EXPECT_EQ(describe_route(listed("0.0.0.0/0", "192.0.2.1", 2, std::nullopt)),
              "Route { destination: 0.0.0.0/0, gateway: 192.0.2.1, if_index: 2, if_name: None, metric: None, table: "
              "254, source: None, pref_source: None }");
}

// The setting belongs to one device and its path exists only once the device does, so this comes
// after the link is added.
void disable_ipv6(const std::string& device) {
    std::ofstream("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6") << "1\n";
}

// Waits up to 2 s for `device`'s carrier, which the kernel reports a moment
// after both ends of a veth pair are up.
void await_carrier(const std::string& device) {
    // 200 attempts with a pause of 10 ms between them make up the two seconds.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto links = nlohmann::json::parse(test_support::ip({"-j", "link", "show", "dev", device}));
        // LOWER_UP is the carrier itself. The flag UP says only that the device was switched on,
        // and it can be set while the carrier is still missing.
        for (const auto& flag : links.at(0).value("flags", nlohmann::json::array()))
            if (flag == "LOWER_UP") return;
        ::usleep(10'000);
    }
    // Records the failure without stopping the caller, whose later checks still run.
    ADD_FAILURE() << device << " never got a carrier";
}

TEST(KernelPeerRouteInstaller, RelayHostRoutesCopyTheUnderlayPath) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        // Two IPv4 defaults: the kernel uses the one at metric 100. The
        // second link carries IPv4 only, and its carrier is up before the
        // tables are dumped: its IPv6 link-local and multicast routes would
        // otherwise come some time after the carrier, as would the carrier
        // itself, and change the tables under the comparison below.
        ip_batch({"link add kd0 type veth peer name kd1"});
        // Done while both ends are still down, since bringing a link up is what makes the kernel
        // give it an IPv6 link-local address.
        disable_ipv6("kd0");
        disable_ipv6("kd1");
        ip_batch({"addr add 192.0.3.2/24 dev kd0", "link set kd1 up", "link set kd0 up",
                  "route del default via 192.0.2.1 dev kv0", "route add default via 192.0.2.1 dev kv0 metric 600",
                  "route add default via 192.0.3.1 dev kd0 metric 100"});
        await_carrier("kd0");
        // Taken after the second link is ready, so the comparison at the end sees only what the
        // installer did.
        const auto before = kernel_dumps();
        struct Case {
            const char* relay;
            const char* prefix;
            const char* gateway;  // empty: none
            const char* device;
            unsigned metric;
        };
        // One relay behind the better default, one directly on kv0's network and so without a
        // gateway, and one over IPv6, where the copied metric is 1024.
        const Case cases[] = {
            {"198.51.100.9", "198.51.100.9/32", "192.0.3.1", "kd0", 100},
            {"192.0.2.77", "192.0.2.77/32", "", "kv0", 0},
            {"2001:db8:99::9", "2001:db8:99::9/128", "2001:db8::1", "kv0", 1024},
        };
        {
            // The installer lives in this inner block so that its destructor runs before the
            // tables are compared again.
            auto installer = new_route_installer();
            ASSERT_TRUE(installer) << error_text(installer.error());
            for (const auto& c : cases) {
                ASSERT_TRUE(install_relay_routes(*installer, test_support::ip(c.relay), tunnel_index())) << c.relay;
                const auto routes = main_routes(c.prefix);
                ASSERT_EQ(routes.size(), 1u) << c.relay;
                // value() returns "" for a missing key, so an empty gateway in the table of cases
                // means that the route has none.
                EXPECT_EQ(routes[0].value("gateway", ""), c.gateway) << c.relay;
                EXPECT_EQ(routes[0].value("dev", ""), c.device) << c.relay;
                EXPECT_EQ(routes[0].value("metric", 0u), c.metric) << c.relay;
                // Protocol number 242 marks the route in the kernel's table.
                EXPECT_EQ(routes[0].value("protocol", ""), "242") << c.relay;
            }
            // A relay whose route is there already adds nothing.
            ASSERT_TRUE(install_relay_routes(*installer, test_support::ip("198.51.100.9"), tunnel_index()));
            // One route for each of the three cases. The repeated relay succeeds without a fourth
            // entry, which rollback would otherwise try to remove as well.
            EXPECT_EQ(installer->installed.size(), 3u);
        }
        // Dropped without a commit: everything is removed again.
        EXPECT_EQ(kernel_dumps(), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The routes are added by hand after the installer was created, so it learns of them only when the
// kernel answers that the route exists. It must then compare the two and not just accept or
// replace what is there.
TEST(KernelPeerRouteInstaller, ARelayRouteAddedSinceTheListingIsKeptOnlyWhenEqual) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        auto installer = new_route_installer();
        ASSERT_TRUE(installer) << error_text(installer.error());
        test_support::ip({"route", "add", "198.51.100.9", "via", "192.0.2.1", "dev", "kv0"});
        ASSERT_TRUE(install_relay_routes(*installer, test_support::ip("198.51.100.9"), tunnel_index()));
        // Success without ownership: the route belongs to whoever added it, so a rollback must not
        // delete it.
        EXPECT_TRUE(installer->installed.empty());

        test_support::ip({"route", "add", "198.51.100.10", "via", "192.0.2.3", "dev", "kv0"});
        auto refused = install_relay_routes(*installer, test_support::ip("198.51.100.10"), tunnel_index());
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()),
                  "cannot preserve the underlay route to relay 198.51.100.10: File exists");
        EXPECT_TRUE(installer->installed.empty());
        // The other route is neither replaced nor removed by the refusal.
        EXPECT_EQ(main_routes("198.51.100.10/32").at(0).value("gateway", ""), "192.0.2.3");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerRouteInstaller, HomeRoutesGoThroughTheTunnel) {
    const auto skipped = in_isolated_host([] {
        const auto tun = open_tunnel();
        const auto before = kernel_dumps();
        auto installer = new_route_installer();
        ASSERT_TRUE(installer) << error_text(installer.error());
        for (const char* lan : {"192.0.2.0/24", "192.0.2.9/24"}) {
            auto refused = install_home_route(*installer, net(lan), tunnel_index());
            ASSERT_FALSE(refused) << lan;
            EXPECT_EQ(error_text(refused.error()), "route 192.0.2.0/24 already belongs to another interface");
        }
        EXPECT_EQ(kernel_dumps(), before);

        ASSERT_TRUE(install_home_route(*installer, net("0.0.0.0/0"), tunnel_index()));
        ASSERT_TRUE(install_home_route(*installer, net("::/0"), tunnel_index()));
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
            const auto routes = main_routes(half);
            ASSERT_EQ(routes.size(), 1u) << half;
            EXPECT_EQ(routes[0].value("dev", ""), "korvane0") << half;
            EXPECT_EQ(routes[0].value("metric", 0u), 5u) << half;
            EXPECT_FALSE(routes[0].contains("gateway")) << half;
        }
        // Still one route for /0 in each family: the underlay's own, which the relays' routes rely
        // on.
        EXPECT_EQ(main_routes("0.0.0.0/0").size(), 1u);
        EXPECT_EQ(main_routes("::/0").size(), 1u);
        // Already routed through the tunnel: nothing more.
        ASSERT_TRUE(install_home_route(*installer, net("0.0.0.0/0"), tunnel_index()));
        // Two halves for each of the two families. The repeated request added none.
        EXPECT_EQ(installer->installed.size(), 4u);
        // The explicit way to undo. It also empties the installed list, so the destructor has
        // nothing left to withdraw.
        rollback_route_installer(*installer);
        EXPECT_TRUE(installer->installed.empty());
        EXPECT_EQ(kernel_dumps(), before);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::route::installer
