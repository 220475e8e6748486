/*
 * Carries a download on disk from its partial file to its final name, and clears away partial
 * files left behind. `create_partial_download` makes the file and locks it, and that lock is what
 * tells `clean_stale_downloads_in` that a download is still running. `save_verified_download`
 * reserves a free candidate name with an empty placeholder, then renames the partial file over it.
 * Most steps work relative to one open folder descriptor, so they stay in the same directory even
 * if its path changes meanwhile.
 */
#include "mesh_vpn/sharing/storage/download_storage.hpp"

#include "platform/logging/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace korvane::mesh_vpn::sharing::storage {

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::sharing::storage";
// `O_EXCL` makes an existing name, even a dangling link, fail with `EEXIST`, so a descriptor
// opened with these flags always belongs to a newly created file.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Call this directly after the failing call, since later calls may overwrite `errno`.
IoError last_error() {
    return IoError::from_errno(errno);
}

// An unsigned sum that wraps is smaller than either operand. Without the clamp, an offered size
// near the 64-bit maximum would wrap to a small number and pass the free space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Whether `name` in `folder` is still the file open as `file`.
bool names_same_file(int folder, const std::string& name, int file) {
    struct stat named {};
    struct stat open {};
    // Device and inode together identify a file. A link now under the name is compared as itself,
    // and a failed lookup counts as a different file.
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(file, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

std::expected<platform::io::OwnedFd, IoError> open_downloads_folder(const std::filesystem::path& folder) {
    platform::io::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

SendResult check_free_space(int folder, std::uint64_t offered_size) {
    struct statvfs stats {};
    if (::fstatvfs(folder, &stats) != 0) return send_result::kDownloadsUnavailable;
    // `f_bavail` counts the blocks open to unprivileged users in units of `f_frsize`: 1000 blocks
    // of 4096 bytes give 4,096,000 bytes.
    const std::uint64_t available = saturating_multiply(stats.f_bavail, stats.f_frsize);
    if (available < saturating_add(offered_size, kFreeSpaceMargin)) return send_result::kNoSpace;
    return send_result::kDone;
}

std::expected<PartialDownload, IoError> create_partial_download(const std::filesystem::path& folder,
                                                                const TransferId& transfer) {
    auto dir = open_downloads_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    const std::string name = partial_download_name(transfer);
    platform::io::OwnedFd file(::openat(dir->get(), name.c_str(), kCreateFlags, 0600));
    if (!file) return std::unexpected(last_error());
    // The lock lasts only while this open file does, so the caller must keep the returned file
    // open for as long as the download runs.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // Taken before the clean-up, whose own calls may change `errno`.
        const IoError error = last_error();
        file.reset();
        ::unlinkat(dir->get(), name.c_str(), 0);
        return std::unexpected(error);
    }
    return PartialDownload{folder / name, std::move(file)};
}

std::expected<std::filesystem::path, IoError> save_verified_download(const std::filesystem::path& partial,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view offered_name,
                                                                     const TransferId& transfer) {
    auto dir = open_downloads_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    // Only the file name is used, looked up in `folder`, so the partial file must lie directly in
    // it.
    const std::string partial_name = partial.filename().string();
    for (const auto& candidate : download_candidate_names(offered_name, transfer)) {
        // A rename silently replaces an existing target, so the exclusive create is what finds a
        // free name and holds it.
        platform::io::OwnedFd reserved(::openat(dir->get(), candidate.c_str(), kCreateFlags, 0666));
        if (!reserved) {
            // Only a taken name moves on to the next candidate; any other error ends the search.
            if (errno == EEXIST) continue;
            return std::unexpected(last_error());
        }
        IoError failure;
        // If something else has taken the name since, the save fails with `EEXIST` instead of
        // renaming over it.
        if (!names_same_file(dir->get(), candidate, reserved.get())) {
            failure = IoError::from_errno(EEXIST);
        } else if (::renameat(dir->get(), partial_name.c_str(), dir->get(), candidate.c_str()) == 0) {
            return folder / candidate;
        } else {
            failure = last_error();
            // The placeholder is removed only while the name still refers to it, so a failed
            // rename leaves no empty file and another's file stays. The partial file is left for
            // the caller.
            if (names_same_file(dir->get(), candidate, reserved.get())) remove_unfinished_download(folder / candidate);
        }
        return std::unexpected(failure);
    }
    return std::unexpected(IoError::from_errno(EEXIST));
}

void remove_unfinished_download(const std::filesystem::path& path) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    const IoError error = last_error();
    KLOG_WARN(kLogTarget, "an unfinished download could not be removed",
              platform::logging::field("error", errors::to_string(error)));
}

void clean_stale_downloads_in(const std::filesystem::path& folder) {
    auto dir = open_downloads_folder(folder);
    if (!dir) return;
    // `closedir` closes the descriptor it was given, so the listing gets a duplicate and `dir`
    // stays usable for `openat`.
    const int listing_fd = ::dup(dir->get());
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!parse_partial_download_name(name)) continue;
        const std::string owned(name);
        // `O_NONBLOCK` keeps a FIFO with such a name from stalling the loop: opening it for
        // writing without a reader fails at once.
        platform::io::OwnedFd file(::openat(dir->get(), owned.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) continue;
        // A running download holds this lock, even one in this same process, because `flock` locks
        // belong to each separate open. Getting it means that nobody is writing the file any more.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Removed while still locked, so no other copy can take it up between.
        remove_unfinished_download(folder / owned);
    }
    ::closedir(listing);
}

}  // namespace korvane::mesh_vpn::sharing::storage
