// The VPN service's run modes on the TUN device and on no device at all,
// and the stop of a native Home session whose service will not run.
//
// `run_tun_service` runs the attached service with the TUN device the
// privileged helper handed over; `run_mesh_only_service`
// (service/mesh_only) runs it with no packet device, for a Home client on
// its own home network. Both first decide the service's task set
// (`plan_service_task_set`): a start condition it breaks shuts the relay
// network down and is the run's result, before any task starts or any
// status is published. Otherwise the attached service runs the set and its
// result is the run's: success once the stop token was cancelled, else the
// error that ended it.
//
// The native Home session starts `run_tun_service` once the helper's
// Activated reply carried the TUN descriptor, and `run_mesh_only_service`
// when it runs without Home routes.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/run/service_task_set.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::run {

// The task-set conditions of `context` on `device` (null: none). A Home
// host is a gateway role whose Home runtime holds the host admission
// context; a gateway role without one is a classic gateway.
ServiceTaskConditions service_task_conditions(const attached::AttachedServiceContext& context,
                                              const attached::AttachedPacketDevice* device);

// Runs `request` on `device` (null: no packet device) once its task set's
// start conditions hold; the request's own device is not used. A broken
// condition stops the engine through the request's engine stop (the real
// shutdown when unset).
platform::runtime::Task<std::expected<void, ServiceError>> run_service_on_device(
    attached::AttachedServiceRequest request, std::shared_ptr<attached::AttachedPacketDevice> device);

platform::runtime::Task<std::expected<void, ServiceError>> run_tun_service(attached::AttachedServiceRequest request,
                                                                           tun::TunPacketDevice tunnel);

}  // namespace korvane::mesh_vpn::service::run
