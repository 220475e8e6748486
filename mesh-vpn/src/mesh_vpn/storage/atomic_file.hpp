// Whole-file replacement for files a crash must never leave half-written: the
// program's own TOML files, stored secrets and the update hand-off records.
// New content goes to a private pending file beside the target, is synced,
// renamed over the target, and the folder is synced so the rename itself
// survives a crash. Readers see the old file or the new one, never a mix.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::storage {

// Creates `path` (create-new, mode 0600 before umask, write only), writes
// every byte, syncs it and closes it.
std::expected<void, errors::IoError> write_new_private_file(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes);

// The pending path of a target: its extension replaced by "tmp-<uuid>".
std::filesystem::path pending_path_for(const std::filesystem::path& target);

// Replaces `target` with `bytes` through a uniquely named pending file.
// `subject` names what is saved ("VPN configuration", ...) in error texts. On
// failure the pending file is removed and the target keeps its old content.
std::expected<void, errors::ServiceError> write_file_atomically(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::string_view subject);

// One file of a group replaced together.
struct StagedFile {
    std::filesystem::path target;
    std::span<const std::uint8_t> bytes;
    std::string_view subject;  // named in error texts, as above
};

// Replaces several files as one step as far as a file system allows: every
// file is first written and synced to its own pending file, and only when
// all of them are staged are they renamed over their targets, in the given
// order, each rename made durable (its folder synced) before the next. A failure while staging leaves every
// target as it was; a failed rename leaves the targets before it replaced
// and the rest as they were (readers must accept that prefix, which is why
// the order is the caller's). Pending files left by the call are removed.
// `between_renames`, when set, runs after each rename but the last: tests
// stop a writer there.
std::expected<void, errors::ServiceError> write_files_atomically(std::span<const StagedFile> files,
                                                                 const std::function<void()>& between_renames = {});

// Replaces `folder`/`final_name` with already encoded record bytes through the
// fixed pending file "record.pending". A pending file this call created is
// removed when a later step fails; one it found already there is left alone
// (and makes the call fail).
std::expected<void, errors::IoError> persist_record_atomically(const std::filesystem::path& folder,
                                                               std::string_view final_name,
                                                               std::span<const std::uint8_t> record);

// Opens the folder read-only and syncs it, making renames in it durable.
std::expected<void, errors::IoError> sync_directory(const std::filesystem::path& folder);

// Opens a file or folder read-only (nothing is created) and syncs it to disk.
std::expected<void, errors::IoError> sync_path(const std::filesystem::path& path);

}  // namespace korvane::mesh_vpn::storage
