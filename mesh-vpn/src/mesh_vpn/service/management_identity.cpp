#include "mesh_vpn/service/management_identity.hpp"

#include <utility>

namespace korvane::mesh_vpn::service {

std::expected<management::ManagementHostState, management::ManagementTransportError> match_configured_identity(
    config::ManagementSettings settings, relay::crypto::IdentityKey device_identity,
    std::filesystem::path state_directory) {
    if (settings.host_identity != device_identity.public_key().bytes())
        return std::unexpected(
            management::ManagementTransportError{management::ManagementTransportError::Kind::WrongTarget, {}});
    return management::ManagementHostState{std::move(settings), std::move(device_identity), std::move(state_directory)};
}

}  // namespace korvane::mesh_vpn::service
