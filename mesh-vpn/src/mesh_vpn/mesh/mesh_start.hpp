// Bringing up the relay-network side of a VPN service (`run_mesh_engine`):
// the relay client is made from the relay network settings built into the
// program and the seed relays, with circuits of one or two relays, the
// engine's underlay policy as its connector and its observer for the VPN
// identity; the identity is registered, the receive handler attached with
// the peer access lists, the identity's and the manager's work started, the
// evidence tasks started, and then the start waits up to 20 s for the first relay
// connection (`wait_for_first_relay`). A start that fails after the manager
// exists stops what it made with `shutdown_mesh_engine`.
//
// The VPN service start runs it for every service; the probe of a Home host
// and the pairing client run it for a short-lived engine of their own.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::mesh {

using errors::ServiceError;

inline constexpr platform::runtime::Duration kFirstRelayDeadline = std::chrono::seconds(20);
// The most relays an engine's circuit crosses. A circuit ends at a relay
// its peer is attached to, so with one relay a device reaches only a peer
// on its own relay; with two, also a peer attached to a relay linked to
// it (the device's relay, then the peer's). Route selection still takes
// the circuits of fewest relays, so peers on a shared relay keep one-relay
// circuits.
inline constexpr std::uint64_t kMostCircuitRelays = 2;

struct MeshEngineStart {
    // Host or address with its port, tried in this order.
    std::vector<std::string> seed_relays;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    // No relay inside these is ever connected (empty on a gateway).
    std::vector<platform::records::IpNetwork> requested_routes;
    // Given each relay's permitted addresses before they are used; none:
    // nothing to tell.
    std::shared_ptr<const UnderlayHook> underlay_hook;
    // Whom the VPN identity hears; none: the default lists.
    std::shared_ptr<const relay::access_control::AccessControl> peer_access;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    // Watched only until the first relay is ready.
    platform::runtime::CancellationToken startup;
    // Every instant of the engine and its relay client; the system clock
    // when none.
    std::shared_ptr<platform::runtime::Clock> clock;
};

struct RunningMeshEngine {
    std::shared_ptr<MeshEngine> engine;
    EngineInbox inbox;
};

// Errors: Config "VPN requires at least one configured seed relay", Config
// "embedded circuit configuration is invalid: ..." or the settings check's
// text, State "VPN identity is not registered with the network engine",
// State "startup cancelled", or `RelayReadinessTimeout` with "no relay
// became ready within 20 seconds: <diagnostics>; startup timer: deadline
// has elapsed".
platform::runtime::Task<std::expected<RunningMeshEngine, ServiceError>> run_mesh_engine(MeshEngineStart start);

// Until the manager holds a relay connection (at once when it already
// does), woken by `signal` after every relay event; State "startup
// cancelled" when `startup` fires first. The two waits are looked at in a
// random order on every wake-up.
platform::runtime::Task<std::expected<void, ServiceError>> wait_for_first_relay(
    std::shared_ptr<corvat::network::NetworkManager> manager, std::shared_ptr<RelaySignal> signal,
    platform::runtime::CancellationToken startup);

// The settings of the relay client a mesh engine starts: the built-in text
// read and checked, the scaling target replaced by the bandwidth capacity.
std::expected<relay::config::NetworkConfig, ServiceError> engine_network_config();

}  // namespace korvane::mesh_vpn::mesh
