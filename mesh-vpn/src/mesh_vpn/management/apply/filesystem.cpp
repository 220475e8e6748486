#include "mesh_vpn/management/apply/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::management::apply {

namespace {

using errors::IoError;
using platform::io::OwnedFd;

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<UpdateDirectory, IoError> open_update_directory(const std::filesystem::path& path, uid_t owner) {
    if (!path.is_absolute()) return std::unexpected(IoError::invalid("update directory must be absolute"));
    OwnedFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(IoError::from_errno(errno));
    std::vector<std::string> components;
    for (const auto& part : path.relative_path()) {
        // A trailing separator gives an empty last part: nothing to open.
        if (part.empty()) continue;
        components.push_back(part.string());
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!plain_name(components[i])) return std::unexpected(IoError::invalid("invalid update directory component"));
        OwnedFd next(::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(IoError::from_errno(errno));
        current = std::move(next);
        struct stat status {};
        if (::fstat(current.get(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
        const uid_t required = i + 1 == components.size() ? owner : 0;
        if ((status.st_mode & 0022) != 0 || status.st_uid != required)
            return std::unexpected(IoError::invalid("unsafe update directory ownership or permissions"));
    }
    return UpdateDirectory{std::move(current), owner};
}

std::expected<OwnedFd, IoError> open_update_file(const UpdateDirectory& directory, std::string_view name) {
    if (!plain_name(name)) return std::unexpected(IoError::invalid("update filename must be a single fixed component"));
    const std::string name_text(name);
    OwnedFd file(::openat(directory.fd.get(), name_text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::unexpected(IoError::from_errno(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || (status.st_mode & 07022) != 0 ||
        status.st_uid != directory.owner)
        return std::unexpected(IoError::invalid("unsafe update file ownership or permissions"));
    return file;
}

}  // namespace korvane::mesh_vpn::management::apply
