// The Home directory's introduction links between visible and hidden
// members, and the pruning that keeps them consistent with each new
// directory snapshot: links whose member has gone, changed its sharing
// visibility, lost the needed capability or been admitted anew are dropped,
// and the visible members that must hear about it are recorded. The Home
// directory task owns the tables; DirectorySnapshot and DirectoryMember
// carry only what pruning reads (the Home runtime fills in the rest).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace korvane::mesh_vpn::home_runtime {

using AdmissionStamp = std::array<std::uint8_t, 16>;

// Capability bit a visible member needs to keep introduction links.
inline constexpr std::uint8_t kIntroductionCapability = 1u << 5;

struct LinkEntry {
    AdmissionStamp stamp{};       // the member's stamp when the link was made
    std::set<std::string> peers;  // byte-wise order; never empty in a table
};

struct IntroductionLinks {
    std::unordered_map<std::string, LinkEntry> visible_links;  // peers are hidden members
    std::unordered_map<std::string, LinkEntry> hidden_links;   // peers are visible members
    std::unordered_set<std::string> changed_visible_members;
};

enum class SharingVisibility : std::uint8_t { Visible, Hidden };

// A member's shared sharing record, as far as links depend on it.
struct SharingRecord {
    std::uint8_t capabilities = 0;
    AdmissionStamp stamp{};  // identifies the member's current admission
};

// What the directory lists for a member; links only ask whether it is listed.
struct DirectoryListing {};

struct DirectoryMember {
    std::optional<DirectoryListing> listing;
    SharingVisibility visibility = SharingVisibility::Hidden;
    std::shared_ptr<const SharingRecord> sharing;
};

using DirectorySnapshot = std::unordered_map<std::string, DirectoryMember>;

// Drops the entry of hidden member `hidden` and its mirror links, recording
// every visible peer as changed (with an entry or not).
void table_remove_keys(IntroductionLinks& links, const std::string& hidden);

// Drops the entry of visible member `visible` and its mirror links, then
// records `visible` as changed.
void table_remove_key_range(IntroductionLinks& links, const std::string& visible);

// The hidden pass against `hidden_view`, then the visible pass against
// `visible_view` (the directory task passes one snapshot for both).
void prune_introduction_links(IntroductionLinks& links, const DirectorySnapshot& hidden_view,
                              const DirectorySnapshot& visible_view);

}  // namespace korvane::mesh_vpn::home_runtime
