// The VPN service's shared view of its running mesh engine (`MeshContext`):
// the identity the engine registered, the relay client's network manager,
// the engine's cancellation token, the notifier woken after every relay
// event, the admission evidence store and recorder, and the
// `host_route_ready` watch (the engine's relay-availability watch: false
// until the Home admission settles, false again after a relay refresh).
// `await_connected_relay` is the wait for a relay connection under a time
// limit of the caller's.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"

namespace korvane::mesh_vpn::mesh {

struct MeshContext {
    std::string local_identity;
    relay::crypto::PublicKeyBytes local_key{};
    std::shared_ptr<corvat::network::NetworkManager> network;
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<RelaySignal> relay_change;
    std::shared_ptr<AdmissionEvidence> admission_evidence;
    std::shared_ptr<AdmissionEvidenceRecorder> evidence_recorder;
    std::shared_ptr<platform::runtime::watch::Sender<bool>> host_route_ready;
};

MeshContext mesh_context(const MeshEngine& engine);

// Succeeds at once when the manager holds a relay connection, else after
// the relay event that brings one; State "relay refresh cancelled" when
// the context's token fires first; `Elapsed` when `limit` passed first.
platform::runtime::Task<platform::runtime::TimeoutResult<std::expected<void, errors::ServiceError>>>
await_connected_relay(MeshContext context, platform::runtime::Duration limit);

}  // namespace korvane::mesh_vpn::mesh
