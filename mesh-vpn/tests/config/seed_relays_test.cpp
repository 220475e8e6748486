// The seed relay list: documents -> bootstrap list or exact error (the
// list an end-to-end rig writes among them), and the list this build ships.
#include <gtest/gtest.h>

#include "mesh_vpn/config/seed_relays.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using korvane::mesh_vpn::errors::to_string;

// A row states one outcome. An empty error means the document must load and give exactly these
// addresses; otherwise the load must fail with that text and the addresses are not looked at.
struct SeedCase {
    const char* name;
    std::string document;
    std::vector<std::string> addresses;  // expected list, or
    std::string error;                   // the expected display text
};

// GoogleTest finds this function by argument lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds one [[relay]] table. Joined results add entries to the same TOML array, so relay("a:1") +
// relay("b:1") is a list of two. The values are inserted without escaping, so they must hold no
// quotes or backslashes.
std::string relay(std::string_view address, std::string_view name = "r") {
    return "[[relay]]\naddress = \"" + std::string(address) + "\"\nname = \"" + std::string(name) + "\"\n";
}

class SeedDocuments : public testing::TestWithParam<SeedCase> {};

TEST_P(SeedDocuments, ListOrError) {
    const auto& c = GetParam();
    auto list = load_seed_relays_from(c.document);
    if (c.error.empty()) {
        // The assertion ends the test on failure, so the list is never read when the load returned
        // an error.
        ASSERT_TRUE(list.has_value()) << to_string(list.error());
        EXPECT_EQ(*list, c.addresses);
    } else {
        ASSERT_FALSE(list.has_value());
        EXPECT_EQ(to_string(list.error()), c.error);
    }
}

// The rows pin down how little is checked: an address needs a colon, so ":" passes and
// "relay.example" does not. Duplicates are found by exact text, so a different letter case makes a
// different relay while a different name does not. An empty array is parsed and then refused, but
// a missing key already fails in the parser. Row names become test names, so they use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SeedDocuments,
    testing::Values(
        SeedCase{"empty_relay_array",
                 "relay = []\n",
                 {},
                 "configuration error: seed_relays.toml must contain at least one relay"},
        SeedCase{
            "no_relay_key",
            "# nothing\nversion = 2\n",
            {},
            "configuration error: cannot parse embedded seed_relays.toml: line 1, column 1: missing field `relay`"},
        SeedCase{"bare_host_name",
                 relay("relay.example"),
                 {},
                 "configuration error: invalid seed relay address: relay.example"},
        SeedCase{"only_spaces", relay("   "), {}, "configuration error: invalid seed relay address:    "},
        SeedCase{"colon_alone_passes", relay(":"), {":"}, ""},
        SeedCase{"letter_case_differs",
                 relay("Relay.example:8888") + relay("relay.example:8888"),
                 {"Relay.example:8888", "relay.example:8888"},
                 ""},
        SeedCase{"duplicate_with_other_names",
                 relay("10.0.0.1:8888", "a") + relay("10.0.0.1:8888", "b"),
                 {},
                 "configuration error: duplicate seed relay address: 10.0.0.1:8888"},
        SeedCase{"order_and_spaces_kept",
                 relay(" b:1") + relay("a:2 ") + "[[relay]]\naddress = \"c:3\"\nextra = 1\n",
                 {" b:1", "a:2 ", "c:3"},
                 ""},
        // The list an end-to-end rig writes for its test relays.
        SeedCase{"end_to_end_rig_relays",
                 korvane::testbed::rig::seed_relays_text({"10.96.1.1:8888", "10.96.2.1:8888"}),
                 {"10.96.1.1:8888", "10.96.2.1:8888"},
                 ""},
        // The first failing address stops the check.
        SeedCase{"first_failure_wins",
                 relay("a:1") + relay("a:1") + relay("bad"),
                 {},
                 "configuration error: duplicate seed relay address: a:1"}),
    [](const testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

TEST(SeedRelays, ShippedListIsLoopbackOnly) {
    // The shipped text goes through the same loader as the table's documents, so it must meet the
    // same rules on colons and duplicates.
    auto list = load_seed_relays_from(shipped_seed_relays_text());
    ASSERT_TRUE(list.has_value()) << to_string(list.error());
#ifndef KORVANE_DEPLOYMENT_SEED_RELAYS
    // The embedded list equals the shipped one only when the build does not define its own
    // deployment relays, hence the condition around this check.
    EXPECT_EQ(embedded_seed_relays_text(), shipped_seed_relays_text());
#endif
    // The comparison covers number and order, so adding, removing or moving a shipped relay means
    // changing this list as well.
    EXPECT_EQ(*list, (std::vector<std::string>{"127.0.0.1:8888", "127.0.0.2:8888", "127.0.0.3:8888", "127.0.0.4:8888",
                                               "127.0.0.5:8888", "127.0.0.6:8888"}));
}

}  // namespace
