/*
 * Checks how a sharing record answers for one identity at one instant, as a status and as a value,
 * and how a member's session is matched. The rows of the table each take an open record valid
 * until 1,000 s and 500 ns, pass it through a change function and compare both answers. The tests
 * after the table cover where the two answers differ, and the session table, in which an absent
 * identity counts as having no session.
 */
#include "mesh_vpn/admission/sharing/sharing_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::mesh_vpn::admission::sharing {
namespace {

const std::string kMember(43, 'm');
const std::string kStranger(43, 's');
constexpr SharingInstant kValidUntil{1'000, 500};

AdmissionSharingRecord open_record() {
    return AdmissionSharingRecord{
        .valid_until = kValidUntil, .members = {kMember}, .member_flag = 1, .ready_flag = 1, .enabled_flag = 1};
}

struct SharingCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    void (*change)(AdmissionSharingRecord&);
    const std::string* identity;
    // With 1 the record's member_flag has to be set and is passed on as the value; with 0 it is
    // not consulted and a member's value is 1.
    std::uint8_t want_flag;
    SharingInstant now;
    std::uint8_t status;
    std::uint8_t value;
};

void unchanged(AdmissionSharingRecord&) {}
void not_ready(AdmissionSharingRecord& r) {
    r.ready_flag = 0;
}
void disabled(AdmissionSharingRecord& r) {
    r.enabled_flag = 0;
}
void no_members(AdmissionSharingRecord& r) {
    r.members.clear();
}
void no_member_flag(AdmissionSharingRecord& r) {
    r.member_flag = 0;
}
void not_ready_and_disabled(AdmissionSharingRecord& r) {
    r.ready_flag = 0;
    r.enabled_flag = 0;
}
void flag_two(AdmissionSharingRecord& r) {
    r.enabled_flag = 2;
}

// The status checks run in a fixed order; each row sets up the first
// condition that must win over the later ones.
const SharingCase kCases[] = {
    {"MemberWithFlag", unchanged, &kMember, 1, {1'000, 499}, kSharingMember, 1},
    {"MemberWithoutWantingTheFlag", no_member_flag, &kMember, 0, {999, 999'999'999}, kSharingMember, 1},
    {"MemberFlagWantedButMissing", no_member_flag, &kMember, 1, {0, 0}, kSharingMemberFlagMissing, 0},
    // Seconds are compared first, then nanoseconds; equal is expired.
    {"ExpiredAtTheInstant", unchanged, &kMember, 1, {1'000, 500}, kSharingClosed, 0},
    {"ExpiredBySeconds", unchanged, &kMember, 1, {1'001, 0}, kSharingClosed, 0},
    {"ExpiredWinsOverNotReady", not_ready, &kMember, 1, {2'000, 0}, kSharingClosed, 0},
    {"NotReadyBeforeAnyLookup", not_ready, &kStranger, 1, {0, 0}, kSharingNotReady, 0},
    {"NotReadyWinsOverDisabled", not_ready_and_disabled, &kMember, 1, {0, 0}, kSharingNotReady, 0},
    {"NotAMember", unchanged, &kStranger, 1, {0, 0}, kSharingNotMember, 0},
    {"NoMembers", no_members, &kMember, 1, {0, 0}, kSharingNotMember, 0},
    {"MemberOfADisabledRecord", disabled, &kMember, 1, {0, 0}, kSharingClosed, 0},
    {"EnabledOnlyWhenTheByteIsOne", flag_two, &kMember, 0, {0, 0}, kSharingClosed, 0},
};

class SharingMemberTable : public testing::TestWithParam<SharingCase> {};

TEST_P(SharingMemberTable, StatusAndValue) {
    const SharingCase& row = GetParam();
    // A new record for each row, so that no change reaches the next one.
    AdmissionSharingRecord record = open_record();
    row.change(record);
    EXPECT_EQ(sharing_member_status(record, *row.identity, row.want_flag, row.now), row.status);
    EXPECT_EQ(sharing_member_value(record, *row.identity, row.want_flag, row.now), row.value);
}

INSTANTIATE_TEST_SUITE_P(Rows, SharingMemberTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SharingCase>& info) { return info.param.name; });

// For a record that is not ready the status is kSharingNotReady, but the value does not look at
// ready_flag. The 7 shows that the flag comes through as it is and is not reduced to 1.
TEST(SharingMemberValue, ReadyFlagDoesNotMatterAndTheFlagIsPassedOn) {
    AdmissionSharingRecord record = open_record();
    record.ready_flag = 0;
    record.member_flag = 7;
    EXPECT_EQ(sharing_member_value(record, kMember, 1, {0, 0}), 7);
    EXPECT_EQ(sharing_member_value(record, kMember, 0, {0, 0}), 1);
    EXPECT_EQ(sharing_member_value(record, kStranger, 1, {0, 0}), 0);
}

// An identity in the table needs its own session, here 42; one that is not in it matches with 0
// and not with 42.
TEST(MemberSessionMatches, TableMembersNeedTheirSessionOthersNeedNone) {
    MemberSessions sessions;
    sessions.emplace(kMember, 42);
    const struct {
        const MemberSessions* table;
        const std::string* identity;
        std::uint64_t session;
        bool matches;
    } rows[] = {
        {&sessions, &kMember, 42, true},  {&sessions, &kMember, 41, false},   {&sessions, &kMember, 0, false},
        {&sessions, &kStranger, 0, true}, {&sessions, &kStranger, 42, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(member_session_matches(*row.table, {*row.identity, row.session}), row.matches)
            << *row.identity << " " << row.session;
    }
    // A table member whose own value is 0 never matches: 0 means none.
    sessions[kMember] = 0;
    // Comparing the numbers alone would let this through, since 0 equals 0.
    EXPECT_FALSE(member_session_matches(sessions, {kMember, 0}));
    const MemberSessions empty;
    EXPECT_TRUE(member_session_matches(empty, {kMember, 0}));
    EXPECT_FALSE(member_session_matches(empty, {kMember, 42}));
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::sharing
