// The Home tunnel device in a network namespace of the test's own: a
// layer-3 TUN interface with the requested MTU, its two addresses and no
// link-local address, up; it goes with its last descriptor.
#include "mesh_vpn/tun/home_tunnel.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/ip_values.hpp"
#include "support/private_network.hpp"

namespace korvane::mesh_vpn::tun {
namespace {

TEST(KernelPeerHomeTunnel, TakesTheRequestedMtuAndItsAddresses) {
    for (const std::uint16_t mtu : {std::uint16_t{1280}, std::uint16_t{1500}}) {
        SCOPED_TRACE(mtu);
        const auto skipped = test_support::in_private_network([mtu] {
            auto tunnel = create_home_tunnel("korvane0", mtu, test_support::ip("fd77:a4c1:5e29::2"),
                                             test_support::ip("10.77.0.2"));
            ASSERT_TRUE(tunnel) << errors::to_string(tunnel.error());
            EXPECT_EQ(tunnel->interface_name, "korvane0");
            EXPECT_EQ(tunnel->interface_index, ::if_nametoindex("korvane0"));
            const auto link = nlohmann::json::parse(test_support::ip({"-j", "-d", "addr", "show", "korvane0"}));
            ASSERT_EQ(link.size(), 1U);
            EXPECT_EQ(link[0]["mtu"], mtu);
            EXPECT_EQ(link[0]["linkinfo"]["info_kind"], "tun");
            EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos) << link[0]["flags"];
            std::vector<std::string> addresses;
            for (const auto& address : link[0]["addr_info"])
                addresses.push_back(address["local"].get<std::string>() + "/" +
                                    std::to_string(address["prefixlen"].get<int>()));
            EXPECT_EQ(addresses, (std::vector<std::string>{"10.77.0.2/24", "fd77:a4c1:5e29::2/64"}));
            tunnel->device.reset();
            EXPECT_EQ(::if_nametoindex("korvane0"), 0U);
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::tun
