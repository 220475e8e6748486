// A mesh engine for the tests that run it against a korvane-test-relay on
// loopback (support/loopback_relay_process.hpp): the identity made from a
// seed of one repeated byte, the relay as its only seed, a status hub of its
// own and, when given, a manual clock. Header only.
//
// The seed bytes 0x52 and 0x53 are the test relays' own (korvane-test-relay
// without --seed: its first relay and a second linked one): an engine made
// from one would share that relay's identity, its own node and the relay's
// would be one in its route graph, and no circuit could start at it. They
// are refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::test_support {

inline constexpr std::uint8_t kTestRelaySeedByte = 0x52;
inline constexpr std::uint8_t kSecondTestRelaySeedByte = 0x53;

inline relay::crypto::IdentityKey relay_engine_identity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return relay::crypto::IdentityKey::from_seed(bytes);
}

inline std::expected<mesh_vpn::mesh::RunningMeshEngine, mesh_vpn::errors::ServiceError> start_relay_engine(
    platform::runtime::Runtime& runtime, const std::string& relay_address, std::uint8_t seed,
    std::shared_ptr<platform::runtime::Clock> clock = nullptr) {
    if (seed == kTestRelaySeedByte || seed == kSecondTestRelaySeedByte)
        return mesh_vpn::errors::config_error("the seed is a test relay's own identity");
    mesh_vpn::mesh::MeshEngineStart start{
        .seed_relays = {relay_address},
        .identity = std::make_shared<const relay::crypto::IdentityKey>(relay_engine_identity(seed)),
        .requested_routes = {},
        .underlay_hook = nullptr,
        .peer_access = nullptr,
        .status_hub = mesh_vpn::telemetry::new_status_hub(),
        .startup = {},
        .clock = std::move(clock)};
    return runtime.block_on(mesh_vpn::mesh::run_mesh_engine(std::move(start))).value();
}

}  // namespace korvane::test_support
