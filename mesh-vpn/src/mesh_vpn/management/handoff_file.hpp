// Writing an update hand-off record into the hand-off inbox ("request.rlqx",
// "health.rlqx"): the record is encoded (and read back) first, then stored
// through the crash-safe record writer, so the updater never finds a torn or
// unreadable file.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/management/update_handoff.hpp"

namespace korvane::mesh_vpn::management {

// A record the encoder refuses becomes an invalid-data I/O error carrying
// its text, and nothing is written.
std::expected<void, errors::IoError> persist_update_handoff(const std::filesystem::path& folder,
                                                            std::string_view final_name, const LifecycleRecord& record);

}  // namespace korvane::mesh_vpn::management
