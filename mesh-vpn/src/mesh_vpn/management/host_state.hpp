// What the management host of a Home host starts from: the checked
// management settings (the host identity and the administrators who may
// manage it), this device's identity, whose key signs the host's answers,
// and the folder the host keeps its management state in. The sessions with
// administrators and an update in progress are added by the management
// host as they begin.
#pragma once

#include <filesystem>
#include <string_view>

#include "mesh_vpn/config/management_settings.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::management {

// Where a Home host keeps its management state.
inline constexpr std::string_view kManagementStateDirectory = "/var/lib/korvane-host";

struct ManagementHostState {
    config::ManagementSettings settings;
    relay::crypto::IdentityKey device_identity;
    std::filesystem::path state_directory;
};

}  // namespace korvane::mesh_vpn::management
