// The name under which a file received from a peer is stored. A peer picks
// the name it offers, so it is never used as given: whatever the bytes, the
// result is one ordinary path component that stays inside the folder it is
// saved in (non-empty, at most 255 bytes, valid UTF-8, never "." or "..",
// without "/", "\", NUL or any other control character) and that also makes
// a safe name on the file systems of other desktop systems (no reserved
// device names, none of the characters they refuse, no invisible format
// characters that could disguise the real extension). File sharing saves
// received files only under this name, relative to the downloads folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::corvat::network::texts {

// Never fails: bytes that are not UTF-8 read as U+FFFD, and a name with
// nothing usable left becomes "received-file".
std::string sanitize_transfer_file_name(std::span<const std::uint8_t> name);
std::string sanitize_transfer_file_name(std::string_view name);

}  // namespace korvane::corvat::network::texts
