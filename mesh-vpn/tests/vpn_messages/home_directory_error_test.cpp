/*
 * Checks the two text forms of HomeDirectoryError, a display sentence and a debug name, against
 * one table of expected strings. Each row goes through both functions independently, so rows can
 * stand in any order. The strings are compared whole, so a change of wording or case in either
 * form has to be made in the table too.
 */
#include "mesh_vpn/vpn_messages/home_directory_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::mesh_vpn::vpn_messages;

TEST(HomeDirectoryError, Texts) {
    using E = HomeDirectoryError;
    // The views point at string literals, which live for the whole program. A new enumerator is
    // not picked up by itself; it is tested only once it has a row here.
    const struct {
        E error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {E::NotDirectoryFrame, "frame is not a Home directory frame", "NotDirectoryFrame"},
        {E::FrameTooLarge, "Home directory frame exceeds its size limit", "FrameTooLarge"},
        {E::MalformedFrame, "malformed Home directory frame", "MalformedFrame"},
        {E::UnsupportedVersion, "unsupported Home directory version", "UnsupportedVersion"},
        {E::WrongDirection, "Home directory frame is not valid in this direction", "WrongDirection"},
        {E::InvalidRevision, "Home directory revision is invalid", "InvalidRevision"},
        {E::SharingUnavailable, "Home directory lists members while sharing is unavailable", "SharingUnavailable"},
        {E::TooManyMembers, "Home directory exceeds its member limit", "TooManyMembers"},
        {E::InvalidMemberIdentity, "Home directory member identity is invalid", "InvalidMemberIdentity"},
        {E::InvalidDisplayName, "Home directory member display name is invalid", "InvalidDisplayName"},
        {E::DuplicateMember, "Home directory lists a member twice", "DuplicateMember"},
        {E::ListsRecipientOrHost, "Home directory lists the recipient or the Home host", "ListsRecipientOrHost"},
        {E::SelfIntroduction, "Home introduction targets its own sender", "SelfIntroduction"},
    };
    for (const auto& row : rows) {
        // The display function writes into a string supplied by the caller. A new empty one per
        // row keeps the text of an earlier row out of the comparison.
        std::string sink;
        home_directory_error_display(row.error, sink);
        EXPECT_EQ(sink, row.display);
        // EXPECT_EQ does not end the test on a mismatch, so one run reports every differing row
        // and form.
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}
}  // namespace
