// The headless program's service run, `readmit_home_service`: the check of
// what may run headless, the status hub and the service's stop token with
// the watch of stop signals, and then either the gateway service or the
// native Home client, which runs native Home sessions one after another.
//
// The gateway service (`run_headless_gateway`) is the user-space gateway
// as a classic gateway: no kernel tunnel of its own; VPN clients that are
// no paired Home devices ask for a connection with the gateway password of
// the password file, get a tunnel lease, and the gateway's user-space
// stack carries their TCP and UDP traffic to the host's networks through
// the host's own sockets.
//
// A Home session that ends with an error a new admission can cure is
// followed, after the readmission policy's delay, by the next session
// (warning "Home session ended; readmitting", status "Restoring your Home
// connection..."); any other end of a session ends the service. Once the
// stop token is cancelled (an interrupt or SIGTERM), the service's result
// is success whatever the ending service or session returned; that error
// is only logged at DEBUG. Every run that got past the configuration check
// ends with "VPN stopped" and the status hub's traffic counters.
//
// Started by the headless entry (`run_headless_service`), once per
// process. Events: targets `mesh_vpn::service` and
// `mesh_vpn::native_home::readmission`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/native_home/session/native_home_session.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::headless {

using errors::ServiceError;

// Config, for gateway mode with a Home client, Home host or Korvane host
// section: a Home host runs only in the window program.
inline constexpr std::string_view kHostsRunInApplicationText = "Korvane hosts run in the korvane-host application";
// Status phase 1, gateway mode, before the seed relays are loaded.
inline constexpr std::string_view kLoadingRelaysText = "Loading relay configuration";
inline constexpr std::string_view kVpnStoppedText = "VPN stopped";
// DEBUG, the error of a service or session that ended after the stop.
inline constexpr std::string_view kEndedAfterStopText = "service ended after the stop was requested";

// The part of a headless run that a headless configuration may not hold:
// Config `kHostsRunInApplicationText` for gateway mode with a `home_client`,
// `home_host` or `kor_vane` section. Nothing is started.
std::expected<void, ServiceError> check_headless_config(const config::AppConfig& config);

// What the gateway service is run with.
struct HeadlessGatewayRun {
    config::AppConfig config;
    std::vector<std::string> seed_relays;
    // The service's; the service ends once it is cancelled.
    platform::runtime::CancellationToken shutdown;
    std::shared_ptr<telemetry::StatusHub> hub;
};

// Gateway mode's service: `start_userspace_gateway_service` over the
// request `userspace_gateway_request` makes of `run`, the admission host
// started by the gateway start from the configuration. Runs until the
// token is cancelled (success) or the service fails.
platform::runtime::Task<std::expected<void, ServiceError>> run_headless_gateway(HeadlessGatewayRun run);

// What the run needs from outside; each defaults to the machine's own.
struct HeadlessServiceParts {
    // Gateway mode's service, run to its end; its result is the service's.
    // `run_headless_gateway` when unset.
    std::function<platform::runtime::Task<std::expected<void, ServiceError>>(HeadlessGatewayRun)> run_gateway;
    // One native Home session; `run_native_home_session` when unset. In
    // client mode without a `home_client` profile the first session fails
    // at once with Config "Native Home requires a Home client profile",
    // which ends the service.
    std::function<platform::runtime::Task<std::expected<void, ServiceError>>(
        native_home::session::NativeHomeSessionRequest)>
        run_session;
    // The seed relay list; `load_seed_relays` when unset.
    std::function<std::expected<std::vector<std::string>, ServiceError>()> seed_relays;
    // The Korvane VPN service's socket the sessions contact.
    home_helper::records::HelperEndpoint helper = home_helper::records::HelperEndpoint::system();
    // The readmission waits and the hub's instants; the system clock when
    // unset.
    std::shared_ptr<platform::runtime::Clock> clock;
};

// Runs the headless service to its end: nothing on success (including a
// requested stop), else the error that ended it.
platform::runtime::Task<std::expected<void, ServiceError>> readmit_home_service(config::AppConfig config,
                                                                                HeadlessServiceParts parts);

}  // namespace korvane::mesh_vpn::service::headless
