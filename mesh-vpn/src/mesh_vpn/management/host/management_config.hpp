// Loading the management settings from the Home host policy "host.toml",
// which only root may change: the folder is walked from "/" without links
// through root-owned folders that nobody else can write, and the file must
// be a root-owned regular file with one link. The management host reads it
// again before it trusts a new update.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/management/apply/filesystem.hpp"

namespace korvane::mesh_vpn::management {

inline constexpr std::string_view kHostPolicyFolder = "/etc/korvane-host";
inline constexpr std::string_view kHostPolicyName = "host.toml";

// "host.toml" through `folder` (at most 65,536 bytes are accepted), then
// its checks (`read_management_config_text`).
std::expected<config::ManagementSettings, errors::IoError> read_management_config(const apply::UpdateDirectory& folder);

// Opens `folder` (owner uid 0) and reads its "host.toml". Blocking.
std::expected<config::ManagementSettings, errors::IoError> load_management_config(
    const std::filesystem::path& folder = kHostPolicyFolder);

}  // namespace korvane::mesh_vpn::management
