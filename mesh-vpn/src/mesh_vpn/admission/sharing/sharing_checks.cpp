#include "mesh_vpn/admission/sharing/sharing_checks.hpp"

namespace korvane::mesh_vpn::admission::sharing {

namespace {

bool is_member(const AdmissionSharingRecord& record, std::string_view identity) {
    return !record.members.empty() && record.members.contains(identity);
}

}  // namespace

std::uint8_t sharing_member_value(const AdmissionSharingRecord& record, std::string_view identity,
                                  std::uint8_t want_flag, SharingInstant now) {
    if (record.enabled_flag != 1 || !(now < record.valid_until) || !is_member(record, identity)) return 0;
    return want_flag != 0 ? record.member_flag : 1;
}

std::uint8_t sharing_member_status(const AdmissionSharingRecord& record, std::string_view identity,
                                   std::uint8_t want_flag, SharingInstant now) {
    if (!(now < record.valid_until)) return kSharingClosed;
    if (record.ready_flag != 1) return kSharingNotReady;
    if (!is_member(record, identity)) return kSharingNotMember;
    if (record.enabled_flag != 1) return kSharingClosed;
    if (want_flag != 0 && record.member_flag == 0) return kSharingMemberFlagMissing;
    return kSharingMember;
}

bool member_session_matches(const MemberSessions& sessions, const MemberSessionEntry& entry) {
    if (!sessions.empty()) {
        if (const auto found = sessions.find(entry.identity); found != sessions.end())
            return entry.session != 0 && entry.session == found->second;
    }
    return entry.session == 0;
}

}  // namespace korvane::mesh_vpn::admission::sharing
