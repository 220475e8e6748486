/*
 * Reads a file in chunks of up to 16 KiB into a string, stopping at the end of the file or one
 * byte past the limit.
 */
#include "mesh_vpn/storage/file_reading.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace korvane::mesh_vpn::storage {

std::expected<std::optional<std::string>, errors::IoError> read_file_bounded(const std::filesystem::path& path,
                                                                             std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            // An empty optional means no such file; an existing empty file gives an empty string
            // instead.
            return std::optional<std::string>{};
        }
        return std::unexpected(errors::IoError::from_errno(errno));
    }
    std::string text;
    char buffer[16384];
    int error = 0;
    while (text.size() <= limit) {
        // With a limit of 10 at most 11 bytes are read, and a size of 11 tells the caller that the
        // file is too long. The default limit is one below the maximum so that limit + 1 cannot
        // wrap to 0.
        const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept aside because close may overwrite errno before the error is built.
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != 0) {
        return std::unexpected(errors::IoError::from_errno(error));
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace korvane::mesh_vpn::storage
