// How a VPN run of the window's controller ended, as the window shows it:
// the controller calls `report_vpn_run_end` once per run, after the VPN
// service task has finished and before it forgets the run.
#pragma once

#include <expected>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

namespace korvane::mesh_vpn::service::controller {

inline constexpr std::string_view kControllerLogTarget = "mesh_vpn::controller";
inline constexpr std::string_view kStoppedText = "Stopped";

// Success shows phase 0 "Stopped". A failure shows phase 4 with the error's
// text (and a Home refusal's kind and detail) and is logged as an error
// ("VPN failed"), except while a stop was requested: an error met while the
// user disconnects is only a warning ("VPN stopped during cleanup") and
// shows "Stopped". A failed cleanup of native forwarding on Windows is
// always shown and logged.
void report_vpn_run_end(telemetry::StatusHub& hub, bool stop_requested,
                        const std::expected<void, errors::ServiceError>& result);

}  // namespace korvane::mesh_vpn::service::controller
