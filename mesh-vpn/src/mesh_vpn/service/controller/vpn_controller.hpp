// The window's record of its running VPN, and the stop that its Disconnect
// button and the end of the window both use.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::mesh_vpn::service::controller {

inline constexpr std::string_view kStoppingText = "Stopping VPN";

// One VPN run of the controller: the token its service task stops on.
struct ActiveVpnRun {
    platform::runtime::CancellationToken stop;
};

// The controller's state: the running VPN, if any, under one mutex.
struct VpnControllerState {
    std::mutex mutex;
    std::optional<ActiveVpnRun> run;
};

// If a VPN run is active, shows phase 3 "Stopping VPN" and cancels the
// run's token; the run then ends and reports its end itself.
void app_stop_vpn(VpnControllerState& state, telemetry::StatusHub& hub);

}  // namespace korvane::mesh_vpn::service::controller
