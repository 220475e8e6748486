// The window's configuration form: the record shown as the form, and the
// form built back into a checked record (required identity path, the MTU
// text, the start check).
#include <gtest/gtest.h>

#include "mesh_vpn/config/config_form.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;
using korvane::mesh_vpn::errors::to_string;
using korvane::test_support::identity_text_of_seed;

const std::string kGateway = identity_text_of_seed(1);
const std::string kDeviceA = identity_text_of_seed(2);
const std::string kDeviceB = identity_text_of_seed(3);

AppConfig home_client() {
    auto config = default_app_config();
    config.mtu = 1400;
    config.gateway_identity = kGateway;
    config.home_client = HomeClientProfile{};
    return config;
}

ConfigForm home_client_form() {
    return app_config_form(home_client());
}

TEST(ConfigForm, TextFieldsOfTheRecord) {
    auto config = default_app_config();
    config.whitelist = {"a", "b"};
    config.mtu = 65535;
    config.host_forwarding = HostForwarding::userspace;
    config.gateway_identity = "gw";
    config.home_client = HomeClientProfile{};
    config.password_required = true;
    config.gateway_password = SecretText("kept out of the form");
    auto form = app_config_form(config);
    EXPECT_EQ(form.whitelist, "a\nb");
    EXPECT_EQ(form.mtu, "65535");
    EXPECT_FALSE(form.kernel_forwarding);
    EXPECT_EQ(form.gateway_identity, "gw");
    EXPECT_EQ(form.identity_path, "mesh-vpn.key");
    EXPECT_EQ(form.routes, default_app_config().routes);
    EXPECT_TRUE(form.whitelist_enabled);
    EXPECT_FALSE(form.no_password);
    EXPECT_TRUE(form.password.empty());
    EXPECT_EQ(form.home_client, HomeClientProfile{});

    config.whitelist.clear();
    config.mtu = 0;
    config.host_forwarding.reset();
    config.gateway_identity.reset();
    config.password_required = false;
    form = app_config_form(config);
    EXPECT_EQ(form.whitelist, "");
    EXPECT_EQ(form.mtu, "0");
    EXPECT_FALSE(form.kernel_forwarding);
    EXPECT_EQ(form.gateway_identity, "");
    EXPECT_TRUE(form.no_password);
    config.host_forwarding = HostForwarding::kernel;
    EXPECT_TRUE(app_config_form(config).kernel_forwarding);
}

TEST(ConfigForm, RecordComesBackFromItsForm) {
    auto config = home_client();
    config.dns_servers = {records::parse_ip_address("192.168.1.1").value()};
    auto rebuilt = app_config_from_form(app_config_form(config));
    ASSERT_TRUE(rebuilt) << to_string(rebuilt.error());
    EXPECT_EQ(*rebuilt, config);
}

struct FormCase {
    const char* name;
    void (*edit)(ConfigForm&);
    std::string error;  // display text; empty: builds
    std::uint16_t mtu = 0;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class FormTable : public testing::TestWithParam<FormCase> {};

TEST_P(FormTable, BuildsOrFailsWithItsText) {
    auto form = home_client_form();
    GetParam().edit(form);
    const auto built = app_config_from_form(form);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(built) << to_string(built.error());
        EXPECT_EQ(built->mtu, GetParam().mtu);
    } else {
        ASSERT_FALSE(built);
        EXPECT_EQ(to_string(built.error()), GetParam().error);
    }
}

const std::string kRequired = "configuration error: identity path is required";
const std::string kTooLarge = "configuration error: invalid MTU: number too large to fit in target type";
const std::string kBadDigit = "configuration error: invalid MTU: invalid digit found in string";

INSTANTIATE_TEST_SUITE_P(
    Fields, FormTable,
    testing::Values(
        FormCase{"identity_path_of_spaces", [](ConfigForm& f) { f.identity_path = " \t "; }, kRequired},
        FormCase{"identity_path_empty", [](ConfigForm& f) { f.identity_path.clear(); }, kRequired},
        FormCase{"mtu_with_plus", [](ConfigForm& f) { f.mtu = "+1400"; }, "", 1400},
        FormCase{"mtu_padded", [](ConfigForm& f) { f.mtu = " 1280\n"; }, "", 1280},
        FormCase{"mtu_leading_zeros", [](ConfigForm& f) { f.mtu = "001500"; }, "", 1500},
        FormCase{"mtu_empty_keeps_default", [](ConfigForm& f) { f.mtu = "  "; }, "", 1500},
        FormCase{"mtu_too_large", [](ConfigForm& f) { f.mtu = "70000"; }, kTooLarge},
        FormCase{"mtu_too_large_before_bad_digit", [](ConfigForm& f) { f.mtu = "999999x"; }, kTooLarge},
        FormCase{"mtu_negative", [](ConfigForm& f) { f.mtu = "-1"; }, kBadDigit},
        FormCase{"mtu_plus_alone", [](ConfigForm& f) { f.mtu = "+"; }, kBadDigit},
        FormCase{"mtu_minus_alone", [](ConfigForm& f) { f.mtu = "-"; }, kBadDigit},
        FormCase{"mtu_two_signs", [](ConfigForm& f) { f.mtu = "++1400"; }, kBadDigit},
        FormCase{"mtu_inner_space", [](ConfigForm& f) { f.mtu = "14 00"; }, kBadDigit},
        // A number that parses but that the record checks refuse.
        FormCase{"mtu_out_of_range", [](ConfigForm& f) { f.mtu = "65535"; },
                 "configuration error: MTU must be 1280-1500"},
        FormCase{"classic_gateway_without_password_or_list",
                 [](ConfigForm& f) {
                     f.mode = VpnMode::gateway;
                     f.home_client.reset();
                     f.no_password = true;
                     f.password = SecretText("ignored while switched off");
                     f.whitelist_enabled = false;
                 },
                 "configuration error: A VPN gateway needs a password, an allowed-device list, or both."},
        FormCase{"client_without_home_profile", [](ConfigForm& f) { f.home_client.reset(); },
                 "configuration error: This connection uses the retired classic VPN profile. Pair this device with "
                 "your Korvane host again."}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

TEST(ConfigForm, ClassicGatewayTakesTheTypedFields) {
    ConfigForm form = home_client_form();
    form.mode = VpnMode::gateway;
    form.home_client.reset();
    form.gateway_identity = " ";
    form.identity_path = "  /var/lib/korvane/gateway.key ";
    form.interface_name = " pirvola ";
    form.whitelist = "  " + kDeviceA + " \n\n" + kDeviceB + "\n";
    form.whitelist_enabled = true;
    form.no_password = false;
    form.password = SecretText("  a gateway password of some length \n");
    auto built = app_config_from_form(form);
    ASSERT_TRUE(built) << to_string(built.error());
    EXPECT_EQ(built->identity_path, "/var/lib/korvane/gateway.key");
    EXPECT_EQ(built->interface_name, "pirvola");
    EXPECT_EQ(built->whitelist, (std::vector<std::string>{kDeviceA, kDeviceB}));
    EXPECT_TRUE(built->password_required);
    EXPECT_EQ(built->gateway_password.view(), "a gateway password of some length");
    EXPECT_FALSE(built->gateway_identity);

    // Switched off, the typed password is not taken.
    form.no_password = true;
    built = app_config_from_form(form);
    ASSERT_TRUE(built) << to_string(built.error());
    EXPECT_FALSE(built->password_required);
    EXPECT_TRUE(built->gateway_password.empty());

    // A required password that is too short fails the start check.
    form.no_password = false;
    form.password = SecretText("short");
    built = app_config_from_form(form);
    ASSERT_FALSE(built);
    EXPECT_EQ(to_string(built.error()), "configuration error: gateway password must contain at least 16 UTF-8 bytes");
}

}  // namespace
