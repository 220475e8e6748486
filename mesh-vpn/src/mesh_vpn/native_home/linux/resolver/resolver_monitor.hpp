// The watch on systemd-resolved of the privileged service: "/usr/bin/busctl"
// in monitor mode on the system bus, started under "/usr/bin/setpriv" so that
// it ends with the service, matching resolved's property changes, its name
// owner changes and every call that changes a link's DNS. Each matched
// message is one dump on the monitor's standard output; the caller watches
// that output and the child's exit. Tests pass a stand-in program and a
// manual clock in `MonitorTool`.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/resolver/child_process.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

// The programs are never looked up on PATH.
inline constexpr std::string_view kSetprivPath = "/usr/bin/setpriv";
inline constexpr std::string_view kBusctlPath = "/usr/bin/busctl";
// busctl's first line on standard error once it monitors.
inline constexpr std::string_view kMonitorBanner = "Monitoring bus message stream.";
// Bounds of waiting for and reading that line.
inline constexpr std::chrono::seconds kMonitorBannerDeadline{5};
inline constexpr std::size_t kMonitorDiagnosticsLimit = 4096;

// Which program starts the monitor and which clock its banner deadline
// follows. The service uses the defaults.
struct MonitorTool {
    std::string program = std::string(kSetprivPath);
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
};

// The running monitor: dropping it kills busctl and reaps it.
struct ResolverMonitor {
    ChildProcess child;          // `out` carries the dumps; `err` stays open
    platform::io::OwnedFd exit;  // readable once the child has exited
};

// The ten Manager method matches, in order.
std::vector<std::string> build_resolver_method_matches();
void add_resolver_method_matches(std::vector<std::string>& arguments);
// The whole argument vector given to setpriv.
std::vector<std::string> resolver_monitor_arguments();

// Starts the monitor and waits for busctl's banner. Config "Home resolver
// monitoring requires setpriv and busctl: ..." when it cannot start, "Home
// resolver event subscription timed out" without a line within 5 seconds,
// "Home resolver event subscription failed: <line>" for any other first line;
// a read failure is Io.
platform::runtime::Task<std::expected<ResolverMonitor, errors::ServiceError>> monitor_resolver(MonitorTool tool = {});

// Waits until the monitor's standard output has something or ends, and
// gives what it read (empty at the end of the stream).
platform::runtime::Task<std::expected<std::string, errors::ServiceError>> read_resolver_events(
    const ResolverMonitor& monitor);

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
