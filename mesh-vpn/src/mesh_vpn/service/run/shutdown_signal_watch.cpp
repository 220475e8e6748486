/*
 * Races the arrival of a stop signal against the service's own cancellation and cancels the token
 * whichever comes first. A failed registration skips the race and cancels directly, so each normal
 * way out of the watch leaves the token cancelled.
 */
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::run {

namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;

constexpr std::string_view kTarget = "mesh_vpn::service";

// Wraps the Asio wait in a task that select can take. It holds a reference, so the signal set must
// outlive it.
rt::Task<int> next_signal(asio::signal_set& signals) {
    const int number = co_await signals.async_wait(asio::use_awaitable);
    co_return number;
}

}  // namespace

std::string_view shutdown_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal";
    }
}

rt::Task<void> run_shutdown_signal_watch(rt::CancellationToken shutdown) {
    // Lives in the coroutine frame for the whole wait; its destruction removes the registrations
    // again.
    asio::signal_set signals(rt::Handle::current().executor());
    asio::error_code error;
    signals.add(SIGINT, error);
    // Skipped after a failure, because a successful second add would clear the first error.
    if (!error) signals.add(SIGTERM, error);
    if (error) {
        KLOG_WARN(kTarget, kSignalWatchFailedText, logging::field("error", error.message()));
        shutdown.cancel();
        co_return;
    }
    KLOG_DEBUG(kTarget, kSignalsWatchedText);
    rt::Task<void> stopped = shutdown.cancelled();
    rt::Task<int> arrived = next_signal(signals);
    auto first = rt::select(std::move(stopped), std::move(arrived));
    const auto woken = co_await std::move(first);
    // Index 1 is the signal branch, matching the argument order of select; swapping the arguments
    // would break this test and the get below.
    if (woken.index() == 1)
        KLOG_INFO(kTarget, kShutdownSignalText, logging::field("signal", shutdown_signal_name(std::get<1>(woken))));
    shutdown.cancel();
}

}  // namespace korvane::mesh_vpn::service::run
