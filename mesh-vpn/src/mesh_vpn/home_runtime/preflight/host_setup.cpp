/*
 * Gathers what the network preflight needs into one setup object and starts the preflight from it.
 * The setup holds its own copy of the configured policy, so it does not depend on the
 * configuration staying alive.
 */
#include "mesh_vpn/home_runtime/preflight/host_setup.hpp"

#include <string>

namespace korvane::mesh_vpn::home_runtime::preflight {

std::expected<HomeHostSetup, errors::ServiceError> prepare_home_host_setup(const config::AppConfig& config,
                                                                           HomeRuntimePtr runtime,
                                                                           PreflightEnvironment environment) {
    if (!config.home_host) return errors::config_error(std::string(kHomeNetworkNotConfiguredText));
    return HomeHostSetup{*config.home_host, std::move(runtime), std::move(environment)};
}

platform::runtime::Task<PreflightResult> run_host_setup_preflight(HomeHostSetup& setup, telemetry::StatusHub& hub) {
    // The runtime is dereferenced in this call, before the returned task is awaited.
    return run_network_preflight(setup.policy, hub, setup.runtime->dns_upstreams(), setup.environment);
}

}  // namespace korvane::mesh_vpn::home_runtime::preflight
