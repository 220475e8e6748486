#include "mesh_vpn/service/admission/mesh_admission_services.hpp"

#include <string>

namespace korvane::mesh_vpn::service::admission {

using errors::ServiceError;

void record_service_admission_evidence(AdmissionMeshContext& mesh, std::string_view peer) {
    mesh.record_admission_evidence(peer);
}

ServiceError peer_session_service_error(const relay::session::PeerSessionError& error) {
    if (const auto* transport = std::get_if<relay::session::PeerSessionError::Transport>(&error.kind))
        return ServiceError{ServiceError::Mesh{transport->text}};
    return ServiceError{ServiceError::Security{relay::session::to_string(error)}};
}

std::expected<void, ServiceError> invalidate_host_peer_session(AdmissionMeshContext& mesh, std::string_view peer) {
    auto dropped = mesh.invalidate_peer_session(mesh.relay_identity(), peer);
    if (dropped) return {};
    return std::unexpected(peer_session_service_error(dropped.error()));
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
