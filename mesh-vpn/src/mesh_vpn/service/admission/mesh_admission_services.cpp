#include "mesh_vpn/service/admission/mesh_admission_services.hpp"

#include <string>

namespace korvane::mesh_vpn::service::admission {

using errors::ServiceError;

void record_service_admission_evidence(AdmissionMeshContext& mesh, std::string_view peer) {
    mesh.record_admission_evidence(peer);
}

std::expected<void, ServiceError> invalidate_host_peer_session(AdmissionMeshContext& mesh, std::string_view peer) {
    auto dropped = mesh.invalidate_peer_session(mesh.relay_identity(), peer);
    if (dropped) return {};
    const auto& error = dropped.error();
    if (const auto* transport = std::get_if<relay::session::PeerSessionError::Transport>(&error.kind))
        return std::unexpected(ServiceError{ServiceError::Mesh{transport->text}});
    return std::unexpected(ServiceError{ServiceError::Security{relay::session::to_string(error)}});
}

bool reset_host_route_state(AdmissionMeshContext& mesh) {
    const bool changed = mesh.host_route_ready().send_if_modified([](bool& ready) {
        if (ready) return false;
        ready = true;
        return true;
    });
    if (changed) mesh.reset_network_route_cache();
    return changed;
}

void record_recent_home_activity(telemetry::RecentEventRing& ring, std::string_view text, std::uint8_t code) {
    telemetry::push_recent_event(ring, text, code);
}

}  // namespace korvane::mesh_vpn::service::admission
