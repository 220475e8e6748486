// The mesh-only run of the VPN service: a Home client on its own home
// network (the Home's networks overlap the current one, so no Home routes
// are set up) keeps its Home session, its admission and file sharing over
// the relay network with no packet device at all. No device ingress and
// no batchers run; Home packet batches that still arrive are counted as
// dropped by the service loop. The published status is "On your home
// network. Home access isn't needed here, and file sharing stays on.".
//
// A VPN host cannot run this way: "Only Home clients can run without a
// packet device", with the relay network shut down before any task starts.
// Started by the native Home session when it runs without Home routes.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::mesh_only {

// Success once the request's stop token was cancelled, else the error
// that ended the service; the request's device is not used.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_mesh_only_service(
    attached::AttachedServiceRequest request);

}  // namespace korvane::mesh_vpn::service::mesh_only
