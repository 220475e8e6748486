/*
 * Checks which addresses and identities the access lists hold after being built from settings,
 * what is logged on the way, and who is let through. Tests that look at the log create a TestSink
 * before they build the lists, and compare the start-up event as full text, which pins its
 * wording, switches and counts. The identity decisions are table-driven, with lists built afresh
 * for each row.
 */
#include "relay/access_control/access_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"

namespace korvane::relay::access_control {
namespace {

using platform::logging::TestSink;

const std::string alice = "swb7ISjRG8ej-5RBF-cpghiE5Gi0vMoKNN7hn10zTPo";
const std::string bob = "BFipvu53BEjxiSd6tPluakQhMTf4cWkgVwaL-XgTUSI";

// The start-up events the lists logged.
std::vector<std::string> startup_events(const TestSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events()) {
        // Matching the prefix as well as the target keeps the warnings about skipped entries out
        // of the result.
        if (event.target == kAccessControlTarget && event.message.starts_with("AccessControl initialised"))
            out.push_back(event.message);
    }
    return out;
}

TEST(AccessControl, DefaultsDenyOnlyTheBuiltInAddresses) {
    TestSink sink;
    const AccessControl lists = default_access_control();
    // Each pair is a switch and an entry count, so ip_bl=true/4 means the address deny list is on
    // and holds four entries. Comparing the whole vector also proves that the event is logged
    // exactly once.
    EXPECT_EQ(
        startup_events(sink),
        std::vector<std::string>{"AccessControl initialised: ip_wl=false/0 ip_bl=true/4 pk_wl=false/0 pk_bl=true/0"});
    for (const char* text : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"}) {
        EXPECT_TRUE(lists.ip_blacklist.contains(asio::ip::make_address(text))) << text;
    }
    // The identity deny list is on but empty here, which refuses no one.
    EXPECT_TRUE(is_identity_allowed(lists, alice));
}

TEST(AccessControl, AddressListsTrimSkipAndCollapse) {
    config::AccessControlConfig settings;
    // The blanks around the address include U+3000, so trimming has to cover more than ASCII white
    // space. The second entry must be skipped with a warning and must not spoil the rest of the
    // list.
    settings.ip_whitelist = {" \t192.0.2.7\u3000", "not-an-address"};
    // A built-in address, one address twice, and its IPv4-mapped twin.
    settings.ip_blacklist = {"203.0.113.2", "198.51.100.9", "198.51.100.9", "::ffff:198.51.100.9"};
    TestSink sink;
    const AccessControl lists = new_access_control(settings);

    EXPECT_EQ(lists.ip_whitelist, (std::set{asio::ip::make_address("192.0.2.7")}));
    std::vector<std::string> warnings;
    for (const auto& event : sink.events()) {
        // Exactly one warning is expected, so neither the repeated address nor the one that is
        // already built in may cause one.
        if (event.level == platform::logging::Level::warn) warnings.push_back(event.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "AccessControl: skipping invalid IP 'not-an-address': invalid IP address syntax"});
    // Four built-in, 198.51.100.9 once, the mapped form as an entry of its own.
    EXPECT_EQ(lists.ip_blacklist.size(), 6u);
    // Entries are loaded even when their list is switched off, hence ip_wl=false/1.
    EXPECT_EQ(
        startup_events(sink),
        std::vector<std::string>{"AccessControl initialised: ip_wl=false/1 ip_bl=true/6 pk_wl=false/0 pk_bl=true/0"});
}

TEST(AccessControl, IdentityDecisions) {
    struct Row {
        const char* what;
        bool allow_on;
        std::vector<std::string> allow;
        bool deny_on;
        std::vector<std::string> deny;
        std::string identity;
        bool heard;
    };
    std::string shouted = alice;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The two lists treat emptiness in opposite ways: an enabled empty allow list refuses
    // everyone, an enabled empty deny list no one. With both enabled, an identity must be on the
    // allow list and off the deny list, so one that is on both is refused. A list that is switched
    // off has no effect whatever it holds.
    const Row rows[] = {
        {"both switches off", false, {}, false, {alice}, alice, true},
        {"empty enabled allow list", true, {}, false, {}, alice, false},
        {"on the allow list", true, {alice}, false, {}, alice, true},
        {"not on the allow list", true, {alice}, false, {}, bob, false},
        {"letter case differs", true, {alice}, false, {}, shouted, false},
        {"on the deny list", false, {}, true, {alice}, alice, false},
        {"empty enabled deny list", false, {}, true, {}, alice, true},
        {"allowed beside an empty deny list", true, {alice}, true, {}, alice, true},
        {"empty allow list beside an empty deny list", true, {}, true, {}, alice, false},
        {"deny list switched off", false, {}, false, {alice}, alice, true},
        {"on both lists", true, {alice}, true, {alice}, alice, false},
        {"allowed and not denied", true, {alice, bob}, true, {bob}, alice, true},
        {"blanks are part of the text", true, {" " + alice}, false, {}, alice, false},
    };
    for (const Row& row : rows) {
        config::AccessControlConfig settings;
        settings.pub_key_whitelist_enabled = row.allow_on;
        settings.pub_key_whitelist = row.allow;
        settings.pub_key_blacklist_enabled = row.deny_on;
        settings.pub_key_blacklist = row.deny;
        EXPECT_EQ(is_identity_allowed(new_access_control(settings), row.identity), row.heard) << row.what;
    }
}

TEST(AccessControl, SingleIdentityAllowList) {
    TestSink sink;
    const auto lists = single_identity_allow_list(alice);
    EXPECT_TRUE(is_identity_allowed(*lists, alice));
    EXPECT_FALSE(is_identity_allowed(*lists, bob));
    EXPECT_FALSE(is_identity_allowed(*lists, ""));
    // Unlike the defaults, this helper leaves both deny lists off. The four built-in addresses are
    // still loaded, which gives ip_bl=false/4.
    EXPECT_EQ(
        startup_events(sink),
        std::vector<std::string>{"AccessControl initialised: ip_wl=false/0 ip_bl=false/4 pk_wl=true/1 pk_bl=false/0"});
    // Switched off, the same list hears everyone.
    EXPECT_TRUE(is_identity_allowed(*identity_allow_list(false, {alice}), bob));
}

}  // namespace
}  // namespace korvane::relay::access_control
