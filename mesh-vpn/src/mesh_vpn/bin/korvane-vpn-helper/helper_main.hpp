// korvane-vpn-helper's entry: the command line and its three modes (the
// system service, the route guardian child the service starts for itself,
// and the one-shot clean-up of what earlier runs left), with the texts and
// exit statuses each mode ends with. For the program's main alone.
#pragma once

#include <expected>
#include <string_view>

#include <CLI/CLI.hpp>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::bin {

inline constexpr std::string_view kCommandName = "korvane-vpn-helper";
inline constexpr std::string_view kVersion = "0.2.31";
inline constexpr std::string_view kAbout =
    "Korvane VPN system service: applies Home tunnels, routes and DNS for signed-in accounts";
inline constexpr std::string_view kRemoveSystemStateFlag = "--remove-system-state";
// Applies when the environment's filter variable is absent or does not parse.
inline constexpr std::string_view kDefaultLogFilter =
    "warn,mesh_vpn=info,netstack_tarnip::tcp::delivery=info,relay_lib::transport::quic_client=info";
// The service's runtime: two workers of this name and the blocking pool.
inline constexpr std::size_t kServiceWorkers = 2;
inline constexpr std::string_view kServiceThreadName = "korvane-vpn-helper";

// The parsed command line; both switches are off when absent.
struct Arguments {
    bool native_home_route_guardian = false;
    bool remove_system_state = false;
};

// The command definition, writing into `arguments` when parsed.
void build_helper_command(CLI::App& app, Arguments& arguments);

// The whole program; returns the process's exit status: 0 on success, 1 on
// a reported failure, 2 on a usage error (0 after --help or --version).
int helper_main(int argc, const char* const* argv);

// --remove-system-state: undoes what the recovery journal records and
// removes the journal folder, the helper socket and the runtime directory.
// A missing runtime directory means nothing to remove.
std::expected<void, errors::ServiceError> remove_helper_state();

// Installs the process-wide logger on standard output.
std::expected<void, errors::ServiceError> init_helper_logging();

// Builds the service's runtime and runs the listener on it to its end.
std::expected<void, errors::ServiceError> run_helper_service();

}  // namespace korvane::mesh_vpn::bin
