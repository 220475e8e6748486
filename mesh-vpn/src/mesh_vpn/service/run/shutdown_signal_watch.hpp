// The stop signal of a headless service: `run_shutdown_signal_watch` waits
// for an interrupt (SIGINT) or SIGTERM and then cancels the service's
// cancellation token, so every task that watches it ends and the service
// loop returns success. The watch also ends, cancelling nothing new, once
// the token is cancelled by someone else. When the runtime cannot register
// for the signals the token is cancelled at once: a service that could not
// be stopped from outside does not run.
//
// Started by the headless readmission loop and by the headless entry.
// Events: target `mesh_vpn::service`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <string_view>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::run {

// DEBUG, once the signals are registered (from then on a signal stops the
// service instead of the process).
inline constexpr std::string_view kSignalsWatchedText = "shutdown signals watched";
inline constexpr std::string_view kShutdownSignalText = "shutdown signal received";
inline constexpr std::string_view kSignalWatchFailedText = "shutdown signal watch unavailable";

// The signal's name for the log: "SIGINT", "SIGTERM", else "signal".
std::string_view shutdown_signal_name(int signal_number);

platform::runtime::Task<void> run_shutdown_signal_watch(platform::runtime::CancellationToken shutdown);

}  // namespace korvane::mesh_vpn::service::run
