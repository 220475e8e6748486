// The window's VPN run (`run_controller_vpn`): one task on the window's
// service runtime per start, as a Home host (`gateway`) or as a Home client
// (`client`). The controller's start puts the run's token in its run slot
// and spawns the run; the window's stop action cancels that token.
//
// A Home host run loads the seed relays, applies the Home runtime's device
// directory, checks the configuration, refuses kernel forwarding (not in
// this build) before any relay or network work, prepares the Home host's
// set-up, runs the network preflight (a stop wins and ends the run with
// success) and then the user-space gateway service to its end.
//
// A Home client run loops over native Home sessions through the privileged
// helper: after a session that ended with an error a new admission can
// cure, it logs the readmission, shows "Restoring your Home connection…"
// and waits the readmission policy's delay (a stop during the wait ends
// the run with success) before the next session.
//
// Every run, whatever its end, refreshes the sharing state and then reports
// its outcome exactly once (`report_vpn_run_end`) under the run slot's lock,
// emptying the slot only after that, so a new start waits for the report.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/gateway/window_service/host_report_context.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/home_runtime/preflight/host_setup.hpp"
#include "mesh_vpn/native_home/session/native_home_session.hpp"
#include "mesh_vpn/service/controller/vpn_controller.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::controller {

inline constexpr std::string_view kLoadingRelayConfigurationText = "Loading relay configuration";
inline constexpr std::string_view kNoHomeHostRuntimeText = "Home host runtime is not configured";

using RunResult = std::expected<void, errors::ServiceError>;

struct ControllerVpnInputs {
    // As it was when the user pressed start.
    config::AppConfig config;
    // The run's token; the run slot keeps a clone of it.
    platform::runtime::CancellationToken token;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<VpnControllerState> controller;
    // Required for a `gateway` run.
    home_runtime::HomeRuntimePtr home_host_runtime;
    std::shared_ptr<sharing::SharingState> sharing;
    // A Home host whose policy takes an access password: the password its
    // admission checks clients against (held only as its hash there).
    std::optional<config::SecretText> access_password;
    // Where a Home host reports itself (the account service's address and
    // client, and the answer channel of the Home runtime); none: it does
    // not report, and its admission refuses devices for want of approval.
    std::optional<gateway::window_service::HostReportHandles> host_reporting;
};

// What a Home host run hands its gateway service.
struct ControllerGatewayRun {
    // Checked, with the device directory applied.
    config::AppConfig config;
    std::vector<std::string> seed_relays;
    home_runtime::preflight::HomeHostSetup setup;
    std::shared_ptr<telemetry::StatusHub> hub;
    platform::runtime::CancellationToken token;
    std::optional<config::SecretText> access_password;
    std::optional<gateway::window_service::HostReportHandles> host_reporting;
};

// The steps a run takes that reach outside the process; the program's own
// unless a test gives its own in their place.
struct ControllerVpnSteps {
    std::function<std::expected<std::vector<std::string>, errors::ServiceError>()> load_seed_relays;
    // Runs the network preflight of the set-up, which outlives it.
    std::function<platform::runtime::Task<home_runtime::preflight::PreflightResult>(
        home_runtime::preflight::HomeHostSetup&, telemetry::StatusHub&)>
        preflight;
    std::function<platform::runtime::Task<RunResult>(ControllerGatewayRun)> run_gateway;
    // The preflight's clock and inventory state.
    home_runtime::preflight::PreflightEnvironment preflight_environment;
    // One native Home session of a client run, to its end.
    std::function<platform::runtime::Task<RunResult>(native_home::session::NativeHomeSessionRequest)> run_session;
    // Where the sessions reach the Korvane VPN service (kHelperSocketPath,
    // owned by root).
    home_helper::records::HelperEndpoint helper = home_helper::records::HelperEndpoint::system();
    // The readmission waits and the sessions' deadlines; the system clock
    // when none.
    std::shared_ptr<platform::runtime::Clock> clock;
};

// The gateway service of a Home host run (`run_window_gateway_service`
// with the set-up's Home runtime), until it ends.
platform::runtime::Task<RunResult> run_gateway_for_controller(ControllerGatewayRun run);

// Always ends by reporting the outcome; never fails.
platform::runtime::Task<void> run_controller_vpn(ControllerVpnInputs inputs, ControllerVpnSteps steps = {});

}  // namespace korvane::mesh_vpn::service::controller
