// Saved Home identifiers, names and profile checks.
#include <gtest/gtest.h>

#include "mesh_vpn/config/saved_home_checks.hpp"

namespace {

using namespace korvane::mesh_vpn::config;

// 32 hexadecimal digits in mixed case, which the validator accepts; the table derives its too
// short and too long identifiers from this one.
constexpr std::string_view kId = "0123456789abcdefABCDEF0123456789";
constexpr std::string_view kOtherId = "ffffffffffffffffffffffffffffffff";
const std::string kNameText = "home name must be 1\u201348 printable characters";
const std::string kMtuText = "MTU must be 1280\u20131500";

TEST(ConnectionId, NewIdentifiersAreValidAndDistinct) {
    auto a = new_connection_id();
    auto b = new_connection_id();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(validate_connection_id(a).has_value());
    EXPECT_NE(a, b);
    // Validation also accepts upper case, as kId shows, so the lower-case form of new identifiers
    // needs its own check.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// One row of the table. The host identity is given only as a byte count, and the test builds a
// string of that length.
struct ProfileCase {
    const char* name;
    std::string id;
    std::string home_name;
    std::size_t host_identity_bytes;
    std::uint16_t mtu;
    std::string error;  // empty: valid
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of a raw dump of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileChecks : public testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileChecks, FirstFailedCheckIsReported) {
    const auto& c = GetParam();
    std::string host_identity(c.host_identity_bytes, 'k');
    auto result = validate_connection_profile({c.id, c.home_name, host_identity, c.mtu});
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << korvane::mesh_vpn::errors::to_string(result.error());
    } else {
        ASSERT_FALSE(result.has_value());
        // The table holds messages without the common prefix, which to_string puts in front.
        EXPECT_EQ(korvane::mesh_vpn::errors::to_string(result.error()), "configuration error: " + c.error);
    }
}

const std::string k48(48, 'x');

// Limits are tested from both sides: MTU 1280 and 1500 pass while 1279 and 1501 fail, and a host
// identity of 128 bytes passes while 129 fails. Rows with several bad fields fix the order of
// checks as identifier, name, host identity, MTU. Outer spaces are refused in their Unicode forms
// too, and control characters anywhere. The last argument turns each row's name into the test
// name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileChecks,
    testing::Values(
        ProfileCase{"valid_mixed_case_id", std::string(kId), "Home", 128, 1280, ""},
        ProfileCase{"id_31_digits", std::string(kId.substr(1)), "Home", 0, 1400,
                    "VPN connection identifier is invalid"},
        ProfileCase{"id_33_digits", std::string(kId) + "0", "Home", 0, 1400, "VPN connection identifier is invalid"},
        ProfileCase{"id_letter_beyond_f", "g123456789abcdef0123456789abcdef", "Home", 0, 1400,
                    "VPN connection identifier is invalid"},
        // The identifier is checked before everything else.
        ProfileCase{"id_before_name", "", "", 500, 1, "VPN connection identifier is invalid"},
        ProfileCase{"name_48_chars", std::string(kId), k48, 0, 1500, ""},
        ProfileCase{"name_48_non_ascii_chars", std::string(kId),
                    [] {
                        std::string s;
                        // Each letter takes two bytes in UTF-8, so the name has 96 bytes but 48
                        // characters. It must pass, because the limit counts characters.
                        for (int i = 0; i < 48; ++i)
                            s += "\u00e4";
                        return s;
                    }(),
                    0, 1500, ""},
        ProfileCase{"name_49_chars", std::string(kId), k48 + "x", 0, 1500, kNameText},
        ProfileCase{"name_empty", std::string(kId), "", 0, 1500, kNameText},
        ProfileCase{"name_leading_space", std::string(kId), " Home", 0, 1500, kNameText},
        ProfileCase{"name_trailing_space", std::string(kId), "Home ", 0, 1500, kNameText},
        ProfileCase{"name_trailing_no_break_space", std::string(kId), "Home\u00a0", 0, 1500, kNameText},
        ProfileCase{"name_leading_ideographic_space", std::string(kId), "\u3000Home", 0, 1500, kNameText},
        ProfileCase{"name_tab", std::string(kId), "Ho\tme", 0, 1500, kNameText},
        ProfileCase{"name_delete", std::string(kId), "Ho\x7fme", 0, 1500, kNameText},
        ProfileCase{"name_c1_control", std::string(kId), "Ho\u0085me", 0, 1500, kNameText},
        ProfileCase{"name_invalid_utf8", std::string(kId), "Ho\xffme", 0, 1500, kNameText},
        ProfileCase{"name_before_identity", std::string(kId), "", 129, 1, kNameText},
        ProfileCase{"host_identity_129_bytes", std::string(kId), "Home", 129, 1, "host identity is too large"},
        ProfileCase{"mtu_1279", std::string(kId), "Home", 0, 1279, kMtuText},
        ProfileCase{"mtu_1501", std::string(kId), "Home", 0, 1501, kMtuText}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST(ProfileSave, NamesAreUniqueAfterFullLowerCasing) {
    // Each entry pairs a lower-cased name with the identifier of the Home that owns it. Only
    // "home" belongs to kId, the identifier of every profile checked below. The Greek name goes
    // through home_name_key so that its sigma is stored in the same form the check produces.
    SavedHomeNames saved{{"\u00e4rger", std::string(kOtherId)},
                         {"home", std::string(kId)},
                         {"stra\u00dfe", "x"},
                         {home_name_key("\u03bf\u03b4\u03bf\u03c3"), "y"}};
    auto profile = [](std::string_view name) { return ConnectionProfileFields{kId, name, "", 1400}; };

    // The profile itself, unchanged or in another case.
    EXPECT_TRUE(check_profile_for_save(profile("home"), saved).has_value());
    // Lower-casing gives "home", which is found but belongs to the same identifier, so it is no
    // conflict.
    EXPECT_TRUE(check_profile_for_save(profile("HOME"), saved).has_value());
    // Another Home's name that differs only in non-ASCII letter case.
    EXPECT_EQ(check_profile_for_save(profile("\u00c4RGER"), saved).error(), "Home names must be unique");
    // Final and medial sigma are one letter: "ΟΔΟΣ" lower-cases with a final sigma.
    EXPECT_EQ(check_profile_for_save(profile("\u039f\u0394\u039f\u03a3"), saved).error(), "Home names must be unique");
    // Full lower-casing keeps ß; "STRASSE" lower-cases to "strasse", another name.
    EXPECT_TRUE(check_profile_for_save(profile("STRASSE"), saved).has_value());
    EXPECT_TRUE(check_profile_for_save(profile("Garden"), saved).has_value());
    // Saving runs the ordinary profile checks too: the name is the profile's own, but an MTU of
    // 1000 is below 1280. This error carries the configuration prefix, while the uniqueness
    // message has none.
    EXPECT_EQ(check_profile_for_save({kId, "Home", "", 1000}, saved).error(), "configuration error: " + kMtuText);
}

}  // namespace
