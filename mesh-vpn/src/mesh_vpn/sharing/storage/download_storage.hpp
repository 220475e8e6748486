// Received files in the downloads folder. Every file is made relative to the
// folder's open descriptor with O_EXCL | O_NOFOLLOW, so a name or a link
// planted in the folder can neither redirect a write nor be written over:
// an unfinished download goes into its partial file (mode 0600, held under
// an exclusive `flock` while the download runs), and a verified one is
// renamed over the empty file this process reserved under the first free
// final name. The lock is the only signal between a running download and
// `clean_stale_downloads`, also across running copies of the program.
//
// These calls block on the file system: the callers run them on the
// runtime's blocking pool.
#pragma once

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/sharing/send_result.hpp"
#include "mesh_vpn/sharing/storage/download_names.hpp"
#include "platform/io/owned_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace korvane::mesh_vpn::sharing::storage {

using errors::IoError;

// Room kept free beside every accepted download.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// The downloads folder opened as a directory (links in its own path are
// followed: the user may have made the folder a link).
std::expected<platform::io::OwnedFd, IoError> open_downloads_folder(const std::filesystem::path& folder);

// Whether a download of `offered_size` bytes fits: the space available to
// unprivileged users must hold the size plus 64 MiB (the sum saturating, so
// a size near 2^64 is refused). 255 when it fits, 10 when it does not, 9
// when the statistics cannot be read.
SendResult check_free_space(int folder, std::uint64_t offered_size);

struct PartialDownload {
    std::filesystem::path path;
    // Write-only, locked with an exclusive `flock` for as long as it is open.
    platform::io::OwnedFd file;
};

// Creates and locks the partial file of `transfer` in `folder`; on a
// failure to lock, the new file is removed again.
std::expected<PartialDownload, IoError> create_partial_download(const std::filesystem::path& folder,
                                                                const TransferId& transfer);

// Moves a verified partial file to the first free candidate name of
// `offered_name`: the final path, or the error (already-exists when all 101
// candidates are taken). A candidate is reserved by creating it exclusively
// (mode 0666 before the umask); the partial is renamed only over that
// reserved file, and only while the name still holds it. On a failed
// rename the reserved file is removed.
std::expected<std::filesystem::path, IoError> save_verified_download(const std::filesystem::path& partial,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view offered_name,
                                                                     const TransferId& transfer);

// Removes a file; a missing file is fine; any other failure is logged.
void remove_unfinished_download(const std::filesystem::path& path);

// Removes the partial files in `folder` that no running download holds
// locked; other names, and partials another process still locks, stay.
void clean_stale_downloads_in(const std::filesystem::path& folder);

}  // namespace korvane::mesh_vpn::sharing::storage
