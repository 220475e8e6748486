// The management queue's hand-over from the engine inbox to the management
// host (`take_management_requests`): the queue's receiver is taken out of
// the inbox once, together with the engine it came from and the
// administrators of the management settings keyed by the transport
// identity their records arrive from. A second take-out finds the receiver
// gone and gets the management error "management host is busy".
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <map>
#include <memory>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "platform/runtime/mpsc.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::service {

struct ManagementRequests {
    std::shared_ptr<mesh::MeshEngine> engine;
    platform::runtime::mpsc::Receiver<mesh::EngineMessage> requests;
    std::map<relay::crypto::PublicKeyBytes, config::ManagementAdministrator> administrators;
};

// The engine reference and the settings are released on failure.
std::expected<ManagementRequests, management::ManagementTransportError> take_management_requests(
    std::shared_ptr<mesh::MeshEngine> engine, mesh::EngineInbox& inbox, const config::ManagementSettings& settings);

}  // namespace korvane::mesh_vpn::service
