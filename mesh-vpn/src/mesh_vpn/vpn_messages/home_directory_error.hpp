// Why a Home directory frame (member directory, introduction request or
// introduction result) is refused or cannot be built. The values are the
// numbers the directory task and the sharing link log; every error shows as
// its fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::mesh_vpn::vpn_messages {

enum class HomeDirectoryError : std::uint8_t {
    NotDirectoryFrame = 0,
    FrameTooLarge = 1,
    MalformedFrame = 2,
    UnsupportedVersion = 3,
    WrongDirection = 4,
    InvalidRevision = 5,
    SharingUnavailable = 6,
    TooManyMembers = 7,
    InvalidMemberIdentity = 8,
    InvalidDisplayName = 9,
    DuplicateMember = 10,
    ListsRecipientOrHost = 11,
    SelfIntroduction = 12,
};

void home_directory_error_display(HomeDirectoryError error, std::string& out);
std::string_view to_string(HomeDirectoryError error);
std::string_view debug_form(HomeDirectoryError error);

}  // namespace korvane::mesh_vpn::vpn_messages
