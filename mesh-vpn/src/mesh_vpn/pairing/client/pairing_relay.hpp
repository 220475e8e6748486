// The pairing client's own relay client: `run_mesh_engine_for_pairing`
// brings up a short-lived mesh engine that hears the invitation's host
// alone, and `mesh_pairing_relay_start` wraps it as the client's relay
// side (circuit-only sends to the host, the live-session check of what
// arrives, the stop of the engine).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>

#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/pairing/client/pairing_client.hpp"

namespace korvane::mesh_vpn::pairing::client {

// The engine and its inbox once a first relay is ready; the start's error
// otherwise. The peer list holds `request.host_identity` only.
platform::runtime::Task<std::expected<mesh::RunningMeshEngine, ServiceError>> run_mesh_engine_for_pairing(
    PairingRelayRequest request);

PairingRelayStart mesh_pairing_relay_start();

}  // namespace korvane::mesh_vpn::pairing::client
