// The tables the Home directory task keeps between passes: the index of the
// listed members by Home session identifier (a member admitted anew under
// another session has departed under its old one), the peers each recipient
// was last told about, from which the departure notices are collected, and
// the bounded introduction links between hidden requesters and the visible
// members they were introduced to. Everything here runs inside the
// directory task, which owns the tables; nothing takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh_vpn/home_runtime/introduction_links.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "platform/hashing/siphash.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {

using DirectorySessionId = std::array<std::uint8_t, 16>;

// Requesters one target may be introduced to, and targets one requester may
// be introduced to: a ninth is refused.
inline constexpr std::size_t kMaxIntroductions = 8;

// A client's current Home session as the directory sees it.
struct DirectorySession {
    DirectorySessionId id{};
    std::uint8_t capabilities = 0;  // bit 0x20: the client reads directories
};

// One entry of the member table a pass hands to these operations.
struct DirectoryTableMember {
    std::shared_ptr<const std::string> identity;
    std::shared_ptr<const DirectorySession> session;
    bool retired = false;  // its admission is leaving
};

using DirectoryMemberTable = std::vector<DirectoryTableMember>;

struct AnnouncedPeer {
    DirectorySessionId session{};
    bool retired = false;
};

using IdentityKeyedHash = platform::hashing::KeyedHash;

struct DirectoryIndexState {
    std::unordered_map<std::string, DirectorySessionId, IdentityKeyedHash, std::equal_to<>> member_index;
    // The recipients whose last frame listed members, with the session it
    // went to.
    std::unordered_map<std::string, AnnouncedPeer, IdentityKeyedHash, std::equal_to<>> announced_peers;
    // The last revision sent; all-ones is exhausted and stays.
    std::uint64_t directory_revision = 0;
};

// What a rebuild found: the members admitted anew under another session,
// and those the new table no longer holds.
struct DirectoryIndexChanges {
    std::set<std::string> changed;
    std::set<std::string> gone;
};

// Swaps in a new index with fresh hash keys holding every member of
// `members` (retired ones too); a member that is not retired and was in the
// old index under another session is `changed`, one absent now is `gone`.
DirectoryIndexChanges rebuild_directory_index(DirectoryIndexState& state, const DirectoryMemberTable& members);

std::uint64_t next_directory_revision(std::uint64_t revision);

// A departure frame for one recipient.
struct DepartureNotice {
    std::shared_ptr<const std::string> identity;
    std::shared_ptr<const DirectorySession> session;
    vpn_messages::Bytes message;
    bool retired = false;
    std::uint64_t revision = 0;
};

// Writes the frame that tells `recipient` the members `departed` have gone,
// with `revision`.
using DepartureEncoder = std::function<std::expected<vpn_messages::Bytes, vpn_messages::HomeDirectoryError>(
    const DirectoryTableMember& recipient, const std::set<std::string>& departed, std::uint64_t revision)>;

// One notice for every member of `members` that reads directories, was last
// told about its peers under its current session (and not retired) and has
// not departed itself, all at the next revision. A notice that cannot be
// written is logged and skipped. The revision advances when any was made.
std::vector<DepartureNotice> collect_directory_departures(DirectoryIndexState& state,
                                                          const DirectoryMemberTable& members,
                                                          const std::set<std::string>& departed,
                                                          const DepartureEncoder& encode);

// What links are recorded for.
struct LinkParty {
    std::string identity;
    DirectorySessionId session{};
};

enum class LinkResult : std::uint8_t { Linked = 0, Full = 1 };

// Introduces the hidden `requester` to the visible `target`. Entries of
// either under another session are dropped first with all their links.
// Linking again is `Linked` with no change; a requester with eight targets,
// or a target with eight requesters, is `Full` and nothing changes. A new
// link records the target as changed.
LinkResult link_directory_members(IntroductionLinks& links, const LinkParty& requester, const LinkParty& target);

// Empties both link tables and the changed set.
void clear_directory_links(IntroductionLinks& links);

// The targets whose introductions changed since the last call.
std::unordered_set<std::string> take_introduction_changes(IntroductionLinks& links);

}  // namespace korvane::mesh_vpn::home_runtime::directory
