// The Korvane VPN service's runtime directory (/run/korvane-vpn), which holds
// the recovery journal folder: made when missing, and trusted only as a real
// directory of the service's own user that nobody else may write. For the
// service's start-up; blocking file calls.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

// A symbolic link, another kind of file, another owner or a group- or
// other-writable mode.
inline constexpr std::string_view kRuntimeDirectoryNotOwnedText =
    "The Korvane VPN runtime directory is not owned by the service";

// Creates `directory` with mode 0755 when it is missing (not its parents),
// checks it without following a symbolic link (Security
// kRuntimeDirectoryNotOwnedText when it fails the checks) and widens a mode
// that lacks any of rwxr-xr-x to 0755. File-system failures are Io.
std::expected<void, errors::ServiceError> ensure_runtime_directory(const std::filesystem::path& directory);

}  // namespace korvane::mesh_vpn::home_helper::linux
