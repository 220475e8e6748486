/*
 * Checks a path with a single `stat` call and stops at the first failed test, so a directory whose
 * name is not UTF-8 is reported as `NotRegularFile`, not as `InvalidName`.
 */
#include "mesh_vpn/ui/files/picker/picked_file.hpp"

#include "platform/text/utf8.hpp"

#include <sys/stat.h>

namespace korvane::mesh_vpn::ui::files::picker {

std::expected<PickedFile, PickedFileError> check_picked_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(PickedFileError::Unreadable);
    if (!S_ISREG(info.st_mode)) return std::unexpected(PickedFileError::NotRegularFile);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Exactly 4,294,967,296 bytes still passes; one byte more is `TooLarge`.
    if (size > kMaxPickedFileBytes) return std::unexpected(PickedFileError::TooLarge);
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) {
        return std::unexpected(PickedFileError::InvalidName);
    }
    return PickedFile{path, std::move(name), size};
}

}  // namespace korvane::mesh_vpn::ui::files::picker
