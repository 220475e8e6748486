// The built-in record and the window's configuration form.
#include <gtest/gtest.h>

#include "mesh_vpn/config/default_config.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;

TEST(DefaultConfig, RoutesEverythingThroughTheTunnel) {
    auto config = default_app_config();
    EXPECT_EQ(config.mode, VpnMode::client);
    EXPECT_EQ(config.identity_path, "mesh-vpn.key");
    EXPECT_EQ(config.interface_name, "pirvola");
    EXPECT_EQ(config.mtu, 1500);
    ASSERT_EQ(config.routes.size(), 2u);
    EXPECT_EQ(records::to_string(config.routes[0]), "0.0.0.0/0");
    EXPECT_EQ(records::to_string(config.routes[1]), "::/0");
    EXPECT_TRUE(config.whitelist_enabled);
    EXPECT_EQ(config.host_access, HostAccessMode::internet);
    EXPECT_FALSE(config.password_required || config.management || config.host_forwarding || config.gateway_identity ||
                 config.home_client || config.home_host || config.kor_vane || config.home_access_password);
    EXPECT_TRUE(config.dns_servers.empty() && config.whitelist.empty() && config.gateway_password.empty());
}

TEST(ConfigForm, TextFieldsOfTheRecord) {
    auto config = default_app_config();
    config.whitelist = {"a", "b"};
    config.mtu = 65535;
    config.host_forwarding = HostForwarding::userspace;
    config.gateway_identity = "gw";
    config.home_client = HomeClientProfile{};
    auto form = app_config_form(config);
    EXPECT_EQ(form.whitelist, "a\nb");
    EXPECT_EQ(form.mtu, "65535");
    EXPECT_FALSE(form.kernel_forwarding);
    EXPECT_EQ(form.gateway_identity, "gw");
    EXPECT_EQ(form.identity_path, "mesh-vpn.key");
    EXPECT_TRUE(form.whitelist_enabled);
    EXPECT_EQ(form.home_client, HomeClientProfile{});

    config.whitelist.clear();
    config.mtu = 0;
    config.host_forwarding.reset();
    config.gateway_identity.reset();
    form = app_config_form(config);
    EXPECT_EQ(form.whitelist, "");
    EXPECT_EQ(form.mtu, "0");
    EXPECT_FALSE(form.kernel_forwarding);
    EXPECT_EQ(form.gateway_identity, "");
    config.host_forwarding = HostForwarding::kernel;
    EXPECT_TRUE(app_config_form(config).kernel_forwarding);
}

}  // namespace
