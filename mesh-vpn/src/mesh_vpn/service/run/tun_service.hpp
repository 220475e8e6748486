// The VPN service's run modes on the TUN device and on no device at all,
// and the stop of a native Home session whose service will not run.
//
// `run_tun_service` runs the attached service with the TUN device the
// privileged helper handed over; `run_mesh_only_service`
// (service/mesh_only) runs it with no packet device, for a Home client on
// its own home network. The attached service decides the workers from its
// worker plan (`attached::plan_service_task_set`): a start condition it
// breaks shuts the relay network down and is the run's result, before any
// worker starts or any status is published. Otherwise the run's result is
// the attached service's: success once the stop token was cancelled, else
// the error that ended it.
//
// The native Home session starts `run_tun_service` once the helper's
// Activated reply carried the TUN descriptor, and `run_mesh_only_service`
// when it runs without Home routes.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::run {

using errors::ServiceError;

// Runs `request` on `tunnel`'s device; the request's own device is not
// used.
platform::runtime::Task<std::expected<void, ServiceError>> run_tun_service(attached::AttachedServiceRequest request,
                                                                           tun::TunPacketDevice tunnel);

}  // namespace korvane::mesh_vpn::service::run
