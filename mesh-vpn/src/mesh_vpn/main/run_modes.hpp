// The run of korvane-host after its command line is parsed: exactly one of
// the service-status query, printing this device's identity, the window
// program or the headless VPN service, with logging installed first (except
// for the status query) and every failure turned into one fatal event and
// exit status 1. What belongs to other subsystems is reached through
// EntryServices, so the program wires the real parts and tests their seams.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/main/command_line.hpp"
#include "mesh_vpn/management/management_records.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::entry {

inline constexpr std::string_view kDefaultLogFilter = "mesh_vpn=info,warn";
inline constexpr std::string_view kRuntimeThreadName = "mesh-vpn";

using ServiceResult = std::expected<void, errors::ServiceError>;
// The window program; its failure is an error text.
using WindowProgram = std::function<std::expected<void, std::string>(std::filesystem::path config_path)>;

struct EntryServices {
    // The helper service's state as one line of text.
    std::function<std::expected<std::string, errors::ServiceError>()> query_service_status;
    // Installs the process-wide logging with the given default filter.
    std::function<void(std::string_view default_filter)> install_logging;
    // The fatal event: level error, target mesh_vpn, "mesh-vpn terminated",
    // field error.
    std::function<void(const std::string& error)> log_fatal;
    // The window program; its failure is an error text.
    WindowProgram run_window_program;
    // The headless VPN service, run as a task on the service runtime.
    std::function<platform::runtime::Task<ServiceResult>(config::AppConfig config)> run_headless_service;
};

struct Output {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The exit status of the run.
int run_entry(const Arguments& arguments, const EntryServices& services, Output output = {});

// This build's release version, read from kVersion ("major.minor.patch").
management::ReleaseVersion release_version();

// Two workers for a client, one per available processor otherwise.
std::size_t headless_worker_threads(config::VpnMode mode);
std::size_t available_processors();

}  // namespace korvane::mesh_vpn::entry
