/*
 * Makes the directory first, inspects whatever then stands at the path, and changes the mode last,
 * through a descriptor proven to be the inspected directory. An unsuitable directory is refused
 * and left as it is.
 */
#include "mesh_vpn/home_helper/linux/runtime_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

namespace {

using errors::ServiceError;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kForeignWrite = 0022;

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(number)}});
}

std::unexpected<ServiceError> not_owned() {
    return std::unexpected(ServiceError{ServiceError::Security{std::string(kRuntimeDirectoryNotOwnedText)}});
}

}  // namespace

std::expected<void, ServiceError> ensure_runtime_directory(const std::filesystem::path& directory) {
    // EEXIST proves only that something has the name; the checks below decide whether it will do.
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return io_failure(errno);
    struct stat seen {};
    if (::lstat(directory.c_str(), &seen) != 0) return io_failure(errno);
    // Mode 0775 fails here, since 0775 & 0022 is 0020; 0700 passes and is widened below.
    if (!S_ISDIR(seen.st_mode) || (seen.st_mode & kForeignWrite) != 0 || seen.st_uid != ::geteuid()) {
        return not_owned();
    }
    // A umask of 0077 turns the requested 0755 into 0700, so even a fresh directory may need
    // widening.
    if ((seen.st_mode & kDirectoryMode) == kDirectoryMode) return {};
    // Changed through a descriptor of the very directory that was checked.
    const platform::io::OwnedFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return errno == ELOOP || errno == ENOTDIR ? not_owned() : io_failure(errno);
    struct stat held {};
    if (::fstat(opened.get(), &held) != 0) return io_failure(errno);
    // Device and inode together identify the directory; a difference means the path was replaced
    // between lstat and open.
    if (held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) return not_owned();
    if (::fchmod(opened.get(), kDirectoryMode) != 0) return io_failure(errno);
    return {};
}

}  // namespace korvane::mesh_vpn::home_helper::linux
