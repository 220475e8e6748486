#include "mesh_vpn/home_runtime/introduction_links.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mesh_vpn/home_runtime/account_binding.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

AdmissionStamp stamp(std::uint8_t n) {
    AdmissionStamp s{};
    s.fill(n);
    return s;
}

DirectoryMember member(SharingVisibility visibility, std::uint8_t admission,
                       std::uint8_t capabilities = kIntroductionCapability, bool listed = true) {
    DirectoryMember m;
    if (listed) m.listing = DirectoryListing{};
    m.visibility = visibility;
    m.sharing = std::make_shared<SharingRecord>(SharingRecord{capabilities, stamp(admission)});
    return m;
}

void link(IntroductionLinks& links, const std::string& visible, const std::string& hidden) {
    links.visible_links[visible].stamp = stamp(1);
    links.visible_links[visible].peers.insert(hidden);
    links.hidden_links[hidden].stamp = stamp(1);
    links.hidden_links[hidden].peers.insert(visible);
}

// v1 and v2 visible, h1 and h2 hidden; v1-h1, v1-h2, v2-h2.
struct Fixture {
    IntroductionLinks links;
    DirectorySnapshot snapshot{{"v1", member(SharingVisibility::Visible, 1)},
                               {"v2", member(SharingVisibility::Visible, 1)},
                               {"h1", member(SharingVisibility::Hidden, 1)},
                               {"h2", member(SharingVisibility::Hidden, 1)}};
    Fixture() {
        link(links, "v1", "h1");
        link(links, "v1", "h2");
        link(links, "v2", "h2");
    }
    void prune() { prune_introduction_links(links, snapshot, snapshot); }
    std::set<std::string> changed() const {
        return {links.changed_visible_members.begin(), links.changed_visible_members.end()};
    }
};

TEST(IntroductionLinks, UnchangedSnapshotKeepsEverything) {
    Fixture f;
    f.links.changed_visible_members.insert("earlier");
    const auto before = f.links.visible_links.size() + f.links.hidden_links.size();
    f.prune();
    EXPECT_EQ(f.links.visible_links.size() + f.links.hidden_links.size(), before);
    EXPECT_EQ(f.changed(), (std::set<std::string>{"earlier"}));

    IntroductionLinks empty;
    prune_introduction_links(empty, {}, {});
    EXPECT_TRUE(empty.changed_visible_members.empty());
}

TEST(IntroductionLinks, HiddenMemberGoneOrChanged) {
    for (auto change : std::vector<std::function<void(DirectorySnapshot&)>>{
             [](auto& s) { s.erase("h2"); }, [](auto& s) { s["h2"].listing.reset(); },
             [](auto& s) { s["h2"].visibility = SharingVisibility::Visible; },
             [](auto& s) { s["h2"] = member(SharingVisibility::Hidden, 2); },  // admitted anew
         }) {
        Fixture f;
        change(f.snapshot);
        f.prune();
        EXPECT_FALSE(f.links.hidden_links.contains("h2"));
        EXPECT_EQ(f.changed(), (std::set<std::string>{"v1", "v2"}));
        EXPECT_FALSE(f.links.visible_links.contains("v2"));  // its only link
        EXPECT_EQ(f.links.visible_links.at("v1").peers, (std::set<std::string>{"h1"}));
    }
}

TEST(IntroductionLinks, VisibleMemberLosesCapabilityOrVisibility) {
    for (auto change : std::vector<std::function<void(DirectorySnapshot&)>>{
             [](auto& s) { s["v1"] = member(SharingVisibility::Visible, 1, 0); },
             [](auto& s) { s["v1"].visibility = SharingVisibility::Hidden; },
         }) {
        Fixture f;
        change(f.snapshot);
        f.prune();
        EXPECT_FALSE(f.links.visible_links.contains("v1"));
        EXPECT_FALSE(f.links.hidden_links.contains("h1"));  // its only link
        EXPECT_EQ(f.links.hidden_links.at("h2").peers, (std::set<std::string>{"v2"}));
        EXPECT_EQ(f.changed(), (std::set<std::string>{"v1"}));
    }
}

// A model check over random tables and snapshots: afterwards the tables are
// mirrored, have no empty entries, every entry passes its test, and the
// changed set holds exactly the visible members that lost a link.
TEST(IntroductionLinks, RandomisedModelCheck) {
    std::mt19937 rng(7);
    const std::vector<std::string> visible{"v0", "v1", "v2", "v3"}, hidden{"h0", "h1", "h2", "h3"};
    for (int round = 0; round < 500; ++round) {
        IntroductionLinks links;
        for (const auto& v : visible)
            for (const auto& h : hidden)
                if (rng() % 2) link(links, v, h);
        DirectorySnapshot snapshot;
        for (const auto& id : visible) {
            if (rng() % 5 == 0) continue;
            snapshot[id] = member(rng() % 4 ? SharingVisibility::Visible : SharingVisibility::Hidden, rng() % 4 ? 1 : 2,
                                  rng() % 4 ? kIntroductionCapability : 0, rng() % 6 != 0);
        }
        for (const auto& id : hidden) {
            if (rng() % 5 == 0) continue;
            snapshot[id] = member(rng() % 4 ? SharingVisibility::Hidden : SharingVisibility::Visible, rng() % 4 ? 1 : 2,
                                  0, rng() % 6 != 0);
        }
        const IntroductionLinks before = links;
        prune_introduction_links(links, snapshot, snapshot);

        for (const auto& [v, entry] : links.visible_links) {
            ASSERT_FALSE(entry.peers.empty());
            const auto& m = snapshot.at(v);
            ASSERT_TRUE(m.listing && m.visibility == SharingVisibility::Visible && m.sharing->stamp == entry.stamp &&
                        (m.sharing->capabilities & kIntroductionCapability));
            for (const auto& h : entry.peers)
                ASSERT_TRUE(links.hidden_links.at(h).peers.contains(v));
        }
        for (const auto& [h, entry] : links.hidden_links) {
            ASSERT_FALSE(entry.peers.empty());
            const auto& m = snapshot.at(h);
            ASSERT_TRUE(m.listing && m.visibility == SharingVisibility::Hidden && m.sharing->stamp == entry.stamp);
            for (const auto& v : entry.peers)
                ASSERT_TRUE(links.visible_links.at(v).peers.contains(h));
        }
        for (const auto& [v, entry] : before.visible_links) {
            const auto now = links.visible_links.find(v);
            const bool lost = now == links.visible_links.end() || now->second.peers != entry.peers;
            ASSERT_EQ(links.changed_visible_members.contains(v), lost) << v;
        }
        for (const auto& id : links.changed_visible_members)
            ASSERT_EQ(id[0], 'v');
    }
}

TEST(AccountBinding, RefusedBindingIsAServiceStateError) {
    const auto error = invalid_account_binding_error({korvane::wire::VerifyFault::InvalidUtf8, "Binding.name"});
    ASSERT_TRUE(error.is<errors::ServiceError::State>());
    EXPECT_EQ(std::get<errors::ServiceError::State>(error.kind).text, "invalid account binding");
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
