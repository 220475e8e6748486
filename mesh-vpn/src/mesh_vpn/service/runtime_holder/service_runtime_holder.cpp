/*
 * Owns a service runtime and bounds how long its stop can block the caller. Destroying the holder
 * stops the VPN through the controller while the runtime is still there, then cancels the token,
 * then passes the runtime to stop_runtime_within. The mutex covers the runtime pointer and the
 * token, which handle and the shutdown both reach for.
 */
#include "mesh_vpn/service/runtime_holder/service_runtime_holder.hpp"

#include <future>
#include <thread>
#include <utility>

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::service::runtime_holder {

namespace rt = platform::runtime;
using platform::logging::field;

bool stop_runtime_within(std::unique_ptr<rt::Runtime> runtime, std::chrono::milliseconds limit,
                         std::function<void()> stopped) {
    std::promise<void> done;
    // The future must be taken before the promise moves into the thread.
    auto finished = done.get_future();
    // The thread owns all it uses, so it can go on after this call has returned and the holder is
    // gone.
    std::thread stopper([runtime = std::move(runtime), done = std::move(done), stopped = std::move(stopped)]() mutable {
        runtime->shutdown();
        runtime.reset();
        // Signalled before the callback, so the limit does not cover the callback's own time; the
        // join below still waits for it to finish.
        done.set_value();
        if (stopped) stopped();
    });
    if (finished.wait_for(limit) == std::future_status::ready) {
        stopper.join();
        return true;
    }
    // The thread owns the runtime; it ends with the stop.
    stopper.detach();
    KLOG_WARN(kRuntimeHolderLogTarget, "service runtime did not stop in time; leaving it to finish",
              field("limit_ms", limit.count()));
    return false;
}

ServiceRuntimeHolder::ServiceRuntimeHolder(ServiceRuntimeParts parts)
    : hub_(std::move(parts.hub)),
      controller_(std::move(parts.controller)),
      runtime_stopped_(std::move(parts.runtime_stopped)),
      runtime_(std::move(parts.runtime)),
      token_(std::move(parts.token)) {}

ServiceRuntimeHolder::~ServiceRuntimeHolder() {
    shutdown_service_runtime(*this);
}

std::optional<rt::Handle> ServiceRuntimeHolder::handle() const {
    std::lock_guard lock(mutex_);
    if (!runtime_) return std::nullopt;
    return runtime_->handle();
}

void shutdown_service_runtime(ServiceRuntimeHolder& holder) {
    if (holder.controller_ && holder.hub_) controller::app_stop_vpn(*holder.controller_, *holder.hub_);
    std::unique_ptr<rt::Runtime> runtime;
    {
        std::lock_guard lock(holder.mutex_);
        if (holder.token_) holder.token_->cancel();
        // Taking the pointer out under the lock makes handle return none from here on. The wait
        // itself happens after the lock is released, so a caller of handle is not held up for as
        // long as the stop takes.
        runtime = std::move(holder.runtime_);
    }
    if (runtime) stop_runtime_within(std::move(runtime), kServiceRuntimeStopLimit, std::move(holder.runtime_stopped_));
}

}  // namespace korvane::mesh_vpn::service::runtime_holder
