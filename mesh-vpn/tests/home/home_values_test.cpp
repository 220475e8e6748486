// Checked Home identifiers and generations, and the Home interface check.
#include <gtest/gtest.h>

#include "mesh_vpn/home/home_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home;
using korvane::mesh_vpn::errors::to_string;

// Passes raw identifiers, generation numbers and interface choices to checking functions that
// return either the accepted value or an error. Errors are compared as full text, so both the
// category prefix and the wording are pinned. Identifiers and generations are tested directly,
// while interface choices come from a table whose rows run through one parameterised test body.
TEST(HomeValues, IdentifiersAreNeverZero) {
    std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> one{};
    // Only the last of the 16 bytes is set, so a zero check that stopped early would wrongly
    // refuse this value.
    one[15] = 1;
    EXPECT_EQ(to_string(require_home_attempt_id(zero).error()), "VPN protocol error: HomeAttemptId is zero");
    EXPECT_EQ(to_string(require_home_session_id(zero).error()), "VPN protocol error: HomeSessionId is zero");
    EXPECT_EQ(to_string(require_home_presence_nonce(zero).error()), "VPN protocol error: HomePresenceNonce is zero");
    EXPECT_EQ(require_home_attempt_id(one)->bytes(), one);
    EXPECT_TRUE(require_home_session_id(one).has_value());
    EXPECT_TRUE(require_home_presence_nonce(one).has_value());
    EXPECT_EQ(to_string(require_home_policy_generation(0).error()),
              "configuration error: Home policy generation must be nonzero");
    EXPECT_EQ(require_home_policy_generation(1)->value(), 1u);
}

struct SelectionCase {
    // Also becomes the gtest case name, which cannot hold a hyphen; hence br_lan for the interface
    // br-lan.
    const char* name;
    HomeInterfaceSelection selection;
    std::string error;  // message of the configuration error; empty: valid
};

// gtest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

// The default address is nonzero and has the group bit clear, so rows that give just a name can
// fail on the name alone.
HomeInterfaceSelection hardware(std::string name, std::array<std::uint8_t, 6> address = {2, 0, 0, 0, 0, 1}) {
    return HardwareInterface{std::move(name), address};
}

class InterfaceSelections : public testing::TestWithParam<SelectionCase> {};

TEST_P(InterfaceSelections, CheckedInOrder) {
    const auto& c = GetParam();
    auto checked = validate_interface_selection(c.selection);
    if (c.error.empty()) {
        EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
    } else {
        // Must stop here on success, because reading error() from an expected that holds a value
        // is undefined.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(to_string(checked.error()), "configuration error: " + c.error);
    }
}

const std::string kBadName = "Home interface name is invalid";
const std::string kBadAddress = "Home interface hardware address is invalid";

// Fifteen bytes is the longest plain name accepted, matching Linux, where 16 includes the
// terminator. The braced upper-case identifier has 38 characters and still passes, so it falls
// under a separate rule. An Android selection with an empty name gets the name error, which shows
// the name is checked before the platform. In an address, the lowest bit of the first byte marks a
// group: 1,0,5e,0,0,1 is refused, while 0,0,0,0,0,1 passes.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceSelections,
    testing::Values(SelectionCase{"eth0", hardware("eth0"), ""}, SelectionCase{"br_lan", hardware("br-lan"), ""},
                    SelectionCase{"vlan", hardware("wlan0.100"), ""},
                    SelectionCase{"fifteen_bytes", hardware(std::string(15, 'e')), ""},
                    SelectionCase{"sixteen_bytes", hardware(std::string(16, 'e')), kBadName},
                    SelectionCase{"empty", hardware(""), kBadName}, SelectionCase{"space", hardware("eth 0"), kBadName},
                    SelectionCase{"braced_upper_id", hardware("{4D36E972-E325-11CE-BFC1-08002BE10318}"), ""},
                    SelectionCase{"braced_lower_id", hardware("{4d36e972-e325-11ce-bfc1-08002be10318}"), kBadName},
                    SelectionCase{"unbraced_id", hardware("4D36E972-E325-11CE-BFC1-08002BE10318"), kBadName},
                    SelectionCase{"android_valid_name", AndroidInterface{"wlan0", {7}},
                                  "Android network selection requires the Android host runtime"},
                    SelectionCase{"android_bad_name", AndroidInterface{"", {7}}, kBadName},
                    SelectionCase{"zero_address", hardware("eth0", {0, 0, 0, 0, 0, 0}), kBadAddress},
                    SelectionCase{"group_address", hardware("eth0", {1, 0, 0x5e, 0, 0, 1}), kBadAddress},
                    SelectionCase{"last_byte_one", hardware("eth0", {0, 0, 0, 0, 0, 1}), ""},
                    SelectionCase{"local_unicast", hardware("eth0", {2, 0, 0, 0, 0, 1}), ""}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

}  // namespace
