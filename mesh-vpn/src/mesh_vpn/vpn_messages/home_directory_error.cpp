#include "mesh_vpn/vpn_messages/home_directory_error.hpp"

#include <array>

#include "relay/errors/kind_table.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace {

using relay::KindText;

constexpr std::array<KindText, 13> entries = {{
    {"NotDirectoryFrame", "frame is not a Home directory frame"},
    {"FrameTooLarge", "Home directory frame exceeds its size limit"},
    {"MalformedFrame", "malformed Home directory frame"},
    {"UnsupportedVersion", "unsupported Home directory version"},
    {"WrongDirection", "Home directory frame is not valid in this direction"},
    {"InvalidRevision", "Home directory revision is invalid"},
    {"SharingUnavailable", "Home directory lists members while sharing is unavailable"},
    {"TooManyMembers", "Home directory exceeds its member limit"},
    {"InvalidMemberIdentity", "Home directory member identity is invalid"},
    {"InvalidDisplayName", "Home directory member display name is invalid"},
    {"DuplicateMember", "Home directory lists a member twice"},
    {"ListsRecipientOrHost", "Home directory lists the recipient or the Home host"},
    {"SelfIntroduction", "Home introduction targets its own sender"},
}};

}  // namespace

void home_directory_error_display(HomeDirectoryError error, std::string& out) {
    out += to_string(error);
}

std::string_view to_string(HomeDirectoryError error) {
    return relay::kind_entry(entries, error).text;
}

std::string_view debug_form(HomeDirectoryError error) {
    return relay::kind_entry(entries, error).name;
}

}  // namespace korvane::mesh_vpn::vpn_messages
