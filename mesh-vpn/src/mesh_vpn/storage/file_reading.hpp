// Reading the program's small stored files whole, with "missing" kept apart
// from the other failures and a bound on how much is read.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "mesh_vpn/errors/io_error.hpp"

namespace korvane::mesh_vpn::storage {

// The file's bytes, at most `limit` + 1 of them (so a caller can tell that
// the file is longer than it accepts); nothing when the file does not exist.
// Opened non-blocking, so a FIFO in its place cannot hang the caller.
std::expected<std::optional<std::string>, errors::IoError> read_file_bounded(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace korvane::mesh_vpn::storage
