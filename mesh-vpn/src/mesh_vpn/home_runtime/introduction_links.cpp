/*
 * Keeps two mirrored link tables, in which a visible member's entry names its hidden peers and
 * each of those names it back. A removal takes one entry out whole and then walks its peers to
 * clear the mirror side, so both tables must be changed through these functions. Pruning finds the
 * stale entries of each table in turn and hands them to the removals. Nothing here locks, so the
 * tables need a single owner.
 */
#include "mesh_vpn/home_runtime/introduction_links.hpp"

#include <vector>

namespace korvane::mesh_vpn::home_runtime {

namespace {

// Removes `member` from `owner`'s peers in `table`, and `owner`'s entry when
// that was its last peer.
void drop_peer(std::unordered_map<std::string, LinkEntry>& table, const std::string& owner, const std::string& member) {
    const auto it = table.find(owner);
    if (it == table.end()) return;
    it->second.peers.erase(member);
    if (it->second.peers.empty()) table.erase(it);
}

// An entry made under an earlier admission fails here even if the identity is listed again,
// because its stamp differs. Passing also proves `sharing` non-null, which the visible pass relies
// on before it reads the capabilities.
bool current(const DirectoryMember& member, const LinkEntry& entry) {
    return member.listing.has_value() && member.sharing && member.sharing->stamp == entry.stamp;
}

// Identities whose entries fail `keep`, collected before anything changes.
template <class Keep>
std::vector<std::string> collect_stale(const std::unordered_map<std::string, LinkEntry>& table, Keep keep) {
    // The identities are copied because the removals erase from the table being walked, which
    // would invalidate the loop's iterator.
    std::vector<std::string> stale;
    for (const auto& [identity, entry] : table) {
        if (!keep(identity, entry)) stale.push_back(identity);
    }
    return stale;
}

}  // namespace

void table_remove_keys(IntroductionLinks& links, const std::string& hidden) {
    // Extracting keeps the peer set alive in the node while the other table is edited. An unknown
    // identity gives an empty node and changes nothing.
    const auto node = links.hidden_links.extract(hidden);
    if (node.empty()) return;
    for (const auto& visible : node.mapped().peers) {
        drop_peer(links.visible_links, visible, hidden);
        links.changed_visible_members.insert(visible);
    }
}

void table_remove_key_range(IntroductionLinks& links, const std::string& visible) {
    const auto node = links.visible_links.extract(visible);
    if (node.empty()) return;
    for (const auto& hidden : node.mapped().peers)
        drop_peer(links.hidden_links, hidden, visible);
    // Reached only if the member had an entry; its former hidden peers are not recorded.
    links.changed_visible_members.insert(visible);
}

void prune_introduction_links(IntroductionLinks& links, const DirectorySnapshot& hidden_view,
                              const DirectorySnapshot& visible_view) {
    const auto stale_hidden = collect_stale(links.hidden_links, [&](const std::string& id, const LinkEntry& entry) {
        const auto it = hidden_view.find(id);
        return it != hidden_view.end() && current(it->second, entry) &&
               it->second.visibility == SharingVisibility::Hidden;
    });
    for (const auto& id : stale_hidden)
        table_remove_keys(links, id);

    // Collected after the hidden pass, so entries it emptied are already gone. If visible V had
    // only the stale hidden peer H, removing H erases V's entry too, and V is recorded as changed
    // there.
    const auto stale_visible = collect_stale(links.visible_links, [&](const std::string& id, const LinkEntry& entry) {
        const auto it = visible_view.find(id);
        return it != visible_view.end() && current(it->second, entry) &&
               (it->second.sharing->capabilities & kIntroductionCapability) != 0 &&
               it->second.visibility == SharingVisibility::Visible;
    });
    for (const auto& id : stale_visible)
        table_remove_key_range(links, id);
}

}  // namespace korvane::mesh_vpn::home_runtime
