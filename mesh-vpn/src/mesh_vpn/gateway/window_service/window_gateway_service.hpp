// The gateway service of a machine the window program runs as a VPN host
// (`run_window_gateway_service`). It shares the two large steps of the
// user-space gateway start (`start_gateway_mesh`, `run_userspace_gateway`)
// and adds around them:
//
// - the device identity, loaded (or created) before anything starts; the
//   kernel forwarding choice, which this build does not offer, is refused
//   right after it, before any relay work, with the KernelForwarding error;
// - on a Home host, once the relay network is up, what makes the host
//   serve its Home clients: the Home runtime's host context installed (the
//   pairing host's enrollment queue, the account link), Home admission
//   answered from the admission context with the machine's network
//   inventory and the resolver state the preflight published, the pairing
//   host and the Home runtime's two host workers, and host reporting from
//   the host report context (host section, identity, the program's
//   reporting handles) when the configuration has a host section and the
//   program gave reporting handles.
//
// It returns when the service is over: the gateway run's result, or the
// first failure.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/admission/home_admission/host_interfaces.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/gateway/window_service/host_report_context.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/telemetry/recent_events.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/userspace_gateway/start/userspace_gateway_start.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::gateway::window_service {

using RunResult = std::expected<void, errors::ServiceError>;

struct WindowGatewayRun {
    // Checked, with the Home runtime's device directory applied.
    config::AppConfig config;
    std::vector<std::string> seed_relays;
    platform::runtime::CancellationToken stop;
    std::shared_ptr<telemetry::StatusHub> hub;
    // A Home host's runtime; none on a classic gateway.
    home_runtime::HomeRuntimePtr home_runtime;
    // The program's reporting handles; none: the host does not report.
    std::optional<HostReportHandles> host_reporting;
    // A Home host whose policy takes an access password: the password its
    // admission checks clients against (held only as its hash there).
    std::optional<config::SecretText> access_password;
    // Where refused devices are noted for the host's recent activity; a
    // fresh ring when unset.
    std::shared_ptr<telemetry::RecentEventRing> recent_activity;
    // The machine's network as admissions check it; the system's when unset.
    std::shared_ptr<admission::home_admission::HomeNetworkInventory> inventory;
    // The gateway start's seams, the program's own when unset.
    std::function<void(userspace_gateway::UserspaceGatewayServiceRequest&)> adjust_request;
    std::function<platform::runtime::Task<RunResult>(userspace_gateway::UserspaceGatewayServiceRequest,
                                                     service::PreparedMeshService)>
        run_gateway;
};

platform::runtime::Task<RunResult> run_window_gateway_service(WindowGatewayRun run);

// KernelForwarding: a host configured for kernel forwarding, which this
// build does not offer.
errors::ServiceError kernel_forwarding_not_built();

}  // namespace korvane::mesh_vpn::gateway::window_service
