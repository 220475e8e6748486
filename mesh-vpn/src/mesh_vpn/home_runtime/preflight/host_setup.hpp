// What a Home host's gateway run prepares before its network preflight:
// the Home host policy it checks, the Home runtime whose DNS upstream slots
// the preflight fills, and the clock and inventory state it runs against.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/home_runtime/preflight/network.hpp"

namespace korvane::mesh_vpn::home_runtime::preflight {

inline constexpr std::string_view kHomeNetworkNotConfiguredText = "Home network is not configured";

struct HomeHostSetup {
    home::HostHomePolicy policy;
    HomeRuntimePtr runtime;
    PreflightEnvironment environment;
};

// Config "Home network is not configured" without a Home host policy (the
// configuration check has already held its approved networks valid). The
// runtime must be set. Nothing is surveyed or probed here.
std::expected<HomeHostSetup, errors::ServiceError> prepare_home_host_setup(const config::AppConfig& config,
                                                                           HomeRuntimePtr runtime,
                                                                           PreflightEnvironment environment = {});

// The preflight of `setup` (which must outlive it) filling its runtime's
// DNS upstream slots, as `preflight_with_cancellation` runs it.
platform::runtime::Task<PreflightResult> run_host_setup_preflight(HomeHostSetup& setup, telemetry::StatusHub& hub);

}  // namespace korvane::mesh_vpn::home_runtime::preflight
