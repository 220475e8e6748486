// The directory task's tables: the member index reports members admitted
// anew (not new ones), departure notices go only to recipients last told
// under their current session and the revision saturates, and introduction
// links keep both bounds and drop stale sessions.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mesh_vpn/home_runtime/directory/directory_tables.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {
namespace {

DirectorySessionId session(std::uint8_t n) {
    DirectorySessionId id{};
    id.fill(n);
    return id;
}

DirectoryTableMember member(const std::string& identity, std::uint8_t id, bool reads = true, bool retired = false) {
    return {std::make_shared<const std::string>(identity),
            std::make_shared<const DirectorySession>(
                DirectorySession{session(id), static_cast<std::uint8_t>(reads ? kIntroductionCapability : 0)}),
            retired};
}

TEST(DirectoryIndex, ReportsMembersAdmittedAnewAndThoseGone) {
    DirectoryIndexState state;
    auto first = rebuild_directory_index(state, {member("a", 1), member("b", 2), member("c", 3)});
    EXPECT_TRUE(first.changed.empty());
    EXPECT_TRUE(first.gone.empty());
    // a: new session; b: new session but retired; c gone; d new.
    auto second = rebuild_directory_index(state, {member("a", 9), member("b", 8, true, true), member("d", 4)});
    EXPECT_EQ(second.changed, std::set<std::string>{"a"});
    EXPECT_EQ(second.gone, std::set<std::string>{"c"});
    EXPECT_EQ(state.member_index.size(), 3u);
    EXPECT_EQ(state.member_index.at("b"), session(8));
}

TEST(DirectoryDepartures, GoOnlyToRecipientsToldUnderTheirCurrentSession) {
    DirectoryIndexState state;
    state.directory_revision = 5;
    state.announced_peers = {{"a", {session(1), false}},   // gets one
                             {"b", {session(7), false}},   // told under another session
                             {"c", {session(3), true}},    // retired
                             {"d", {session(4), false}},   // does not read directories
                             {"e", {session(5), false}},   // fails to encode
                             {"f", {session(6), false}}};  // departed itself
    const DirectoryMemberTable table = {member("a", 1),        member("b", 2), member("c", 3),
                                        member("d", 4, false), member("e", 5), member("f", 6)};
    const std::set<std::string> departed = {"f", "x"};
    auto notices = collect_directory_departures(
        state, table, departed,
        [&](const DirectoryTableMember& recipient, const std::set<std::string>& gone,
            std::uint64_t revision) -> std::expected<vpn_messages::Bytes, vpn_messages::HomeDirectoryError> {
            EXPECT_EQ(gone, departed);
            if (*recipient.identity == "e")
                return std::unexpected(vpn_messages::HomeDirectoryError::InvalidDisplayName);
            return vpn_messages::Bytes{static_cast<std::uint8_t>(revision)};
        });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(*notices[0].identity, "a");
    EXPECT_EQ(notices[0].revision, 6u);
    EXPECT_EQ(notices[0].message, vpn_messages::Bytes{6});
    EXPECT_EQ(state.directory_revision, 6u);

    // Exhausted: notices carry all-ones and the revision stays.
    state.directory_revision = std::numeric_limits<std::uint64_t>::max();
    auto exhausted = collect_directory_departures(
        state, table, departed, [](const DirectoryTableMember&, const std::set<std::string>&, std::uint64_t) {
            return std::expected<vpn_messages::Bytes, vpn_messages::HomeDirectoryError>(vpn_messages::Bytes{1});
        });
    ASSERT_EQ(exhausted.size(), 2u);  // a and e
    EXPECT_EQ(exhausted[0].revision, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(state.directory_revision, std::numeric_limits<std::uint64_t>::max());

    // Nothing announced: nothing collected, the revision stays.
    state.directory_revision = 2;
    state.announced_peers.clear();
    EXPECT_TRUE(collect_directory_departures(state, table, departed, {}).empty());
    EXPECT_EQ(state.directory_revision, 2u);
}

TEST(DirectoryLinks, KeepBothBoundsAndDropStaleSessions) {
    IntroductionLinks links;
    const LinkParty requester{"hidden", session(1)};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(link_directory_members(links, requester, {"t" + std::to_string(n), session(2)}), LinkResult::Linked);
    }
    // Again: linked, nothing added; a ninth target: full.
    EXPECT_EQ(link_directory_members(links, requester, {"t0", session(2)}), LinkResult::Linked);
    EXPECT_EQ(links.hidden_links.at("hidden").peers.size(), 8u);
    EXPECT_EQ(link_directory_members(links, requester, {"t8", session(2)}), LinkResult::Full);
    EXPECT_FALSE(links.visible_links.contains("t8"));
    EXPECT_EQ(take_introduction_changes(links).size(), 8u);
    EXPECT_TRUE(take_introduction_changes(links).empty());

    // Seven more requesters fill t0; the ninth is refused.
    for (int n = 1; n < 8; ++n) {
        EXPECT_EQ(link_directory_members(links, {"r" + std::to_string(n), session(3)}, {"t0", session(2)}),
                  LinkResult::Linked);
    }
    EXPECT_EQ(link_directory_members(links, {"r8", session(3)}, {"t0", session(2)}), LinkResult::Full);

    // The requester comes back under another session: its old links go.
    EXPECT_EQ(link_directory_members(links, {"hidden", session(9)}, {"t8", session(2)}), LinkResult::Linked);
    EXPECT_EQ(links.hidden_links.at("hidden").peers, std::set<std::string>{"t8"});
    EXPECT_FALSE(links.visible_links.contains("t1"));
    EXPECT_EQ(links.visible_links.at("t0").peers.size(), 7u);

    clear_directory_links(links);
    EXPECT_TRUE(links.hidden_links.empty() && links.visible_links.empty() && links.changed_visible_members.empty());
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime::directory
