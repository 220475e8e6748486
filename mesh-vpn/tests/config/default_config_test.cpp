// The built-in record.
#include <gtest/gtest.h>

#include "mesh_vpn/config/default_config.hpp"

namespace {

using namespace korvane::mesh_vpn::config;

TEST(DefaultConfig, RoutesEverythingThroughTheTunnel) {
    auto config = default_app_config();
    EXPECT_EQ(config.mode, VpnMode::client);
    EXPECT_EQ(config.identity_path, "mesh-vpn.key");
    EXPECT_EQ(config.interface_name, "pirvola");
    EXPECT_EQ(config.mtu, 1500);
    // ASSERT, because the next checks index into the list. The two /0 networks together cover all
    // IPv4 and IPv6 addresses.
    ASSERT_EQ(config.routes.size(), 2u);
    EXPECT_EQ(records::to_string(config.routes[0]), "0.0.0.0/0");
    EXPECT_EQ(records::to_string(config.routes[1]), "::/0");
    // A parsed document without this key leaves the list off. The built-in record turns it on,
    // although the list itself starts empty.
    EXPECT_TRUE(config.whitelist_enabled);
    EXPECT_EQ(config.host_access, HostAccessMode::internet);
    EXPECT_FALSE(config.password_required || config.management || config.host_forwarding || config.gateway_identity ||
                 config.home_client || config.home_host || config.kor_vane || config.home_access_password);
    EXPECT_TRUE(config.dns_servers.empty() && config.whitelist.empty() && config.gateway_password.empty());
}

}  // namespace
