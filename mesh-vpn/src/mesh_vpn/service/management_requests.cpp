#include "mesh_vpn/service/management_requests.hpp"

#include <utility>

namespace korvane::mesh_vpn::service {

std::expected<ManagementRequests, management::ManagementTransportError> take_management_requests(
    std::shared_ptr<mesh::MeshEngine> engine, mesh::EngineInbox& inbox, const config::ManagementSettings& settings) {
    if (!inbox.management) {
        return std::unexpected(
            management::ManagementTransportError{management::ManagementTransportError::Kind::Busy, {}});
    }
    ManagementRequests taken{
        .engine = std::move(engine),
        .requests = std::move(*inbox.management),
        .administrators = {},
    };
    inbox.management.reset();
    for (const auto& administrator : settings.administrators)
        taken.administrators.emplace(administrator.transport_identity, administrator);
    return taken;
}

}  // namespace korvane::mesh_vpn::service
