// What Home admission asks of the file-sharing part of an admission record:
// whether a device is a sharing member and in which state, and whether an
// admission entry's sharing session is the one the member table holds.
// Pure functions over the fields they read.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/hashing/siphash.hpp"

namespace korvane::mesh_vpn::admission::sharing {

// A wall-clock instant as seconds and nanoseconds since the Unix epoch.
struct SharingInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend auto operator<=>(const SharingInstant&, const SharingInstant&) = default;
};

// The sharing fields of an admission record (each flag is 1 when set).
struct AdmissionSharingRecord {
    SharingInstant valid_until;
    std::set<std::string, std::less<>> members;
    std::uint8_t member_flag = 0;
    std::uint8_t ready_flag = 0;
    std::uint8_t enabled_flag = 0;
};

// Sharing session value by member identity.
using MemberSessions = std::unordered_map<std::string, std::uint64_t, platform::hashing::KeyedHash, std::equal_to<>>;

// What an admission entry carries of its sharing session (0 = none).
struct MemberSessionEntry {
    std::string_view identity;
    std::uint64_t session = 0;
};

// The sharing states `sharing_member_status` reports.
inline constexpr std::uint8_t kSharingMemberFlagMissing = 1;
inline constexpr std::uint8_t kSharingNotReady = 2;
inline constexpr std::uint8_t kSharingClosed = 3;
inline constexpr std::uint8_t kSharingNotMember = 4;
inline constexpr std::uint8_t kSharingMember = 255;

// 0 unless sharing is enabled, still valid at `now` and the identity is a
// member; then the member flag when `want_flag` is set, else 1.
std::uint8_t sharing_member_value(const AdmissionSharingRecord& record, std::string_view identity,
                                  std::uint8_t want_flag, SharingInstant now);

// The first that applies: expired (3), not ready (2), no members or not a
// member (4), not enabled (3), flag wanted but not set (1), else 255.
std::uint8_t sharing_member_status(const AdmissionSharingRecord& record, std::string_view identity,
                                   std::uint8_t want_flag, SharingInstant now);

// A member the table holds matches only with its own non-zero session
// value; anyone else matches only without a session value.
bool member_session_matches(const MemberSessions& sessions, const MemberSessionEntry& entry);

}  // namespace korvane::mesh_vpn::admission::sharing
