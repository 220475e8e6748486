// The check of a file the user picked (or dropped) for sending: a regular
// file of at most 4 GiB whose name is valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace korvane::mesh_vpn::ui::files::picker {

inline constexpr std::uint64_t kMaxPickedFileBytes = 4'294'967'296ULL;

struct PickedFile {
    std::filesystem::path path;
    std::string name;
    std::uint64_t size = 0;
};

enum class PickedFileError : std::uint8_t {
    Unreadable,      // its metadata could not be read
    TooLarge,        // more than 4 GiB
    NotRegularFile,  // a directory, a device, a socket...
    InvalidName,     // no final file name, or one that is not UTF-8
};

// Follows symbolic links.
std::expected<PickedFile, PickedFileError> check_picked_file(const std::filesystem::path& path);

}  // namespace korvane::mesh_vpn::ui::files::picker
