// The binding of the management settings to this host, made by the mesh
// start and the admission start before any management record is read: the
// settings must name this device's own identity as the managed host.
#pragma once

#include <expected>
#include <filesystem>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/management/host_state.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::service {

// The host's management state when the settings' host identity is this
// device's public identity; otherwise the management error "management
// record targets another host". The inputs are consumed either way.
std::expected<management::ManagementHostState, management::ManagementTransportError> match_configured_identity(
    config::ManagementSettings settings, relay::crypto::IdentityKey device_identity,
    std::filesystem::path state_directory = std::filesystem::path(management::kManagementStateDirectory));

}  // namespace korvane::mesh_vpn::service
