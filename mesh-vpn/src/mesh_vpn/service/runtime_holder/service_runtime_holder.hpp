// The window program's hold on its service runtime: the multi-threaded
// runtime the VPN service and the views' background work run on, with the
// controller and the status hub it stops through. Dropping the holder stops
// everything in order (`shutdown_service_runtime`): the running VPN as the
// Disconnect button would, then the holder's own token, then the runtime,
// which gets at most five seconds so that the window's thread never hangs
// on a task that ignores its cancellation.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh_vpn/service/controller/vpn_controller.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::service::runtime_holder {

inline constexpr std::chrono::milliseconds kServiceRuntimeStopLimit{5000};
inline constexpr std::string_view kRuntimeHolderLogTarget = "mesh_vpn::service::runtime_holder";

// Shuts `runtime` down on a thread of its own and waits for it at most
// `limit`; true when it stopped in time. A runtime that did not is left to
// that thread, which finishes the stop as soon as the remaining tasks and
// blocking jobs let it, then destroys the runtime and calls `stopped` (if
// set). In time, `stopped` runs before the call returns.
bool stop_runtime_within(std::unique_ptr<platform::runtime::Runtime> runtime, std::chrono::milliseconds limit,
                         std::function<void()> stopped = {});

struct ServiceRuntimeParts {
    std::unique_ptr<platform::runtime::Runtime> runtime;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<controller::VpnControllerState> controller;
    // Cancelled when the holder is dropped: the window's own background work.
    std::optional<platform::runtime::CancellationToken> token;
    // Called once the runtime has stopped and is destroyed, possibly on
    // another thread after the holder is gone.
    std::function<void()> runtime_stopped;
};

class ServiceRuntimeHolder {
public:
    explicit ServiceRuntimeHolder(ServiceRuntimeParts parts);
    ~ServiceRuntimeHolder();
    ServiceRuntimeHolder(const ServiceRuntimeHolder&) = delete;
    ServiceRuntimeHolder& operator=(const ServiceRuntimeHolder&) = delete;

    // The runtime's handle; none once it is stopped.
    std::optional<platform::runtime::Handle> handle() const;
    telemetry::StatusHub& hub() const { return *hub_; }
    controller::VpnControllerState& controller() const { return *controller_; }

private:
    friend void shutdown_service_runtime(ServiceRuntimeHolder& holder);

    std::shared_ptr<telemetry::StatusHub> hub_;
    std::shared_ptr<controller::VpnControllerState> controller_;
    std::function<void()> runtime_stopped_;
    mutable std::mutex mutex_;
    std::unique_ptr<platform::runtime::Runtime> runtime_;
    std::optional<platform::runtime::CancellationToken> token_;
};

// The holder's stop, run when it is dropped: stops the running VPN (phase 3
// "Stopping VPN", its token cancelled), cancels the holder's token and, when
// the holder still owns the runtime, takes it out and shuts it down within
// kServiceRuntimeStopLimit. A second call finds nothing left to stop.
void shutdown_service_runtime(ServiceRuntimeHolder& holder);

}  // namespace korvane::mesh_vpn::service::runtime_holder
