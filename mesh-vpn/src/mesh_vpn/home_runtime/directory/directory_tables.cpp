/*
 * Works out which listed members left or changed session between two passes, builds the notices
 * for recipients who had been told of them, and keeps the introduction links. A pass calls
 * rebuild_directory_index first and gives the union of its two sets to
 * collect_directory_departures; both use the DirectoryIndexState that lives from pass to pass.
 * Links are held twice, by requester and by target, and the two sides must change together.
 */
#include "mesh_vpn/home_runtime/directory/directory_tables.hpp"

#include <limits>
#include <utility>

#include "mesh_vpn/identity/identity_file.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::home_runtime::directory";

}  // namespace

DirectoryIndexChanges rebuild_directory_index(DirectoryIndexState& state, const DirectoryMemberTable& members) {
    // The old index is moved out whole for comparison. The hash key belongs to the table's hasher,
    // so a fresh key needs a new table and every member inserted again.
    auto old = std::exchange(state.member_index,
                             decltype(state.member_index)(0, IdentityKeyedHash(platform::hashing::fresh_table_key())));
    DirectoryIndexChanges changes;
    for (const auto& member : members) {
        const auto it = old.find(*member.identity);
        // A member indexed under session S1 and now under S2 has changed. If it is retired it is
        // not reported, but S2 is still indexed, so the next pass compares with S2.
        if (!member.retired && it != old.end() && it->second != member.session->id) {
            changes.changed.insert(*member.identity);
        }
        state.member_index.insert_or_assign(*member.identity, member.session->id);
    }
    for (const auto& [identity, session] : old) {
        if (!state.member_index.contains(identity)) changes.gone.insert(identity);
    }
    return changes;
}

// Stops at the maximum instead of wrapping to 0, so revisions never go backwards: 5 gives 6, and
// the maximum gives itself.
std::uint64_t next_directory_revision(std::uint64_t revision) {
    return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

std::vector<DepartureNotice> collect_directory_departures(DirectoryIndexState& state,
                                                          const DirectoryMemberTable& members,
                                                          const std::set<std::string>& departed,
                                                          const DepartureEncoder& encode) {
    // Worked out once, so all notices share it, and stored only at the end if a notice was made.
    // When every encoding fails, the number is not used up.
    const std::uint64_t next = next_directory_revision(state.directory_revision);
    std::vector<DepartureNotice> notices;
    for (const auto& member : members) {
        if (state.announced_peers.empty()) break;
        if ((member.session->capabilities & kIntroductionCapability) == 0) continue;
        const auto peer = state.announced_peers.find(*member.identity);
        // A recipient under a new session was not sent the old list there, so it has nothing to be
        // corrected.
        if (peer == state.announced_peers.end() || peer->second.retired || peer->second.session != member.session->id) {
            continue;
        }
        if (departed.contains(*member.identity)) continue;
        auto message = encode(member, departed, next);
        if (!message) {
            KLOG_WARN(kLogTarget, "Home directory departure could not be encoded",
                      platform::logging::field("client", identity::shorten_display_text(*member.identity)),
                      platform::logging::field("error", vpn_messages::to_string(message.error())));
            continue;
        }
        notices.push_back({member.identity, member.session, std::move(*message), member.retired, next});
    }
    if (!notices.empty()) state.directory_revision = next;
    return notices;
}

// Checks both sides before writing either, so a refusal leaves no half link.
LinkResult link_directory_members(IntroductionLinks& links, const LinkParty& requester, const LinkParty& target) {
    if (const auto it = links.hidden_links.find(requester.identity);
        it != links.hidden_links.end() && it->second.stamp != requester.session) {
        table_remove_keys(links, requester.identity);
    }
    if (const auto it = links.visible_links.find(target.identity);
        it != links.visible_links.end() && it->second.stamp != target.session) {
        table_remove_key_range(links, target.identity);
    }
    // Looked up only after the stale entries are dropped, because the removals above may erase the
    // entries an earlier iterator pointed to.
    const auto own = links.hidden_links.find(requester.identity);
    // Tested before the limits, so a requester that already has eight targets can still repeat one
    // of them and get Linked.
    if (own != links.hidden_links.end() && own->second.peers.contains(target.identity)) return LinkResult::Linked;
    if (own != links.hidden_links.end() && own->second.peers.size() >= kMaxIntroductions) return LinkResult::Full;
    const auto theirs = links.visible_links.find(target.identity);
    if (theirs != links.visible_links.end() && theirs->second.peers.size() >= kMaxIntroductions) {
        return LinkResult::Full;
    }
    auto& requester_entry = links.hidden_links[requester.identity];
    requester_entry.stamp = requester.session;
    requester_entry.peers.insert(target.identity);
    auto& target_entry = links.visible_links[target.identity];
    target_entry.stamp = target.session;
    target_entry.peers.insert(requester.identity);
    links.changed_visible_members.insert(target.identity);
    return LinkResult::Linked;
}

void clear_directory_links(IntroductionLinks& links) {
    links.hidden_links.clear();
    links.visible_links.clear();
    links.changed_visible_members.clear();
}

// Hands over the set and leaves an empty one, so each change is reported once.
std::unordered_set<std::string> take_introduction_changes(IntroductionLinks& links) {
    return std::exchange(links.changed_visible_members, {});
}

}  // namespace korvane::mesh_vpn::home_runtime::directory
