// The pairing host's relay side over the service's running mesh engine:
// the live-endpoint checks of received Home payloads, the drop of the
// service identity's peer session with a device, and the status send over
// the device's live peer session. Sessions handed to the host refer to the
// engine only weakly.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "mesh_vpn/pairing/host/pairing_host.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::pairing::host {

std::shared_ptr<PairingSessionLink> mesh_pairing_link(std::shared_ptr<mesh::MeshEngine> engine);

}  // namespace korvane::mesh_vpn::pairing::host
