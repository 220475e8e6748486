// A Home client's service over a running mesh engine, for the tests (and
// the test-build program) that run the TUN and mesh-only services for real: the host it talks to named by its identity
// text, a Home client authorization of that host's Home session (support/home_client_authorization.hpp), a status hub
// of its own and a fresh stop token; no packet device and no local tunnel policy, which a run on a device adds. Header
// only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "support/home_client_authorization.hpp"

namespace korvane::test_support {

// The seed byte of the client's identity in the mesh-only program.
inline constexpr std::uint8_t kHomeClientSeed = 0x61;

inline mesh_vpn::service::attached::AttachedServiceRequest home_client_request(
    mesh_vpn::mesh::RunningMeshEngine running, std::string host_identity) {
    namespace service = mesh_vpn::service;
    auto authorization = home_client_authorization(platform::runtime::system_clock(), 0x44);
    mesh_vpn::config::AppConfig config;
    config.gateway_identity = host_identity;
    service::attached::AttachedServiceContext context;
    context.settings.client_gateway_identity = host_identity;
    context.settings.gateway_role = false;
    context.prepared.engine = std::move(running.engine);
    context.prepared.inbox = std::move(running.inbox);
    context.prepared.gateway_identity = host_identity;
    context.prepared.admission_view = service::share_optional_bytes(config, authorization);
    context.prepared.config = std::move(config);
    context.home_runtime.client_authorization = std::move(authorization);
    return service::attached::AttachedServiceRequest{.context = std::move(context),
                                                     .stop = {},
                                                     .hub = mesh_vpn::telemetry::new_status_hub(),
                                                     .device = nullptr,
                                                     .workers = nullptr,
                                                     .stops = {}};
}

}  // namespace korvane::test_support
