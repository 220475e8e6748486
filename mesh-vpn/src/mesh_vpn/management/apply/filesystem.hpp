// Opening folders and files that another, privileged program writes,
// without trusting anything others could change: a folder is walked from
// "/" one component at a time, never through a symbolic link, and every
// folder on the way must be root-owned and not writable by group or others
// (the last one owned by the given user); a file is opened through that
// folder, never by a path string, so a link swapped in after the checks
// cannot redirect the read. For the updater's status file and the host
// management file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/errors/io_error.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::management::apply {

// An open folder and the owner every file opened through it must have.
struct UpdateDirectory {
    platform::io::OwnedFd fd;
    uid_t owner = 0;
};

// Errors of our own carry "update directory must be absolute", "invalid
// update directory component" or "unsafe update directory ownership or
// permissions"; a failing system call carries its error number.
std::expected<UpdateDirectory, errors::IoError> open_update_directory(const std::filesystem::path& path, uid_t owner);

// `name` must be one plain component ("update filename must be a single
// fixed component"). Opened read-only, non-blocking, without following a
// link; it must be a regular file with one link, none of the bits 07022 and
// the folder's owner, else "unsafe update file ownership or permissions".
std::expected<platform::io::OwnedFd, errors::IoError> open_update_file(const UpdateDirectory& directory,
                                                                       std::string_view name);

}  // namespace korvane::mesh_vpn::management::apply
