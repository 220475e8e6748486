// The network scheduler: the one task per network manager that keeps the
// relay pool filled, plans, verifies and prunes circuits, retries
// deliveries, reports the network state and tells each identity when its
// routes are ready. It sleeps until the first of eleven events: shutdown,
// its tick interval, the reconnect and route-change notifiers, the circuit
// manager's verified-circuit, health and unusable-circuit notifiers, and
// the circuit, deferred-tick, relay and delivery deadlines. Each wait
// starts polling at an event chosen uniformly at random, so a busy
// notifier cannot starve the others.
//
// The tick interval is the routing setting `maintenance_interval_seconds`
// until a circuit and a connected relay exist, then the manager's
// `ready_tick_period`; a replaced interval ticks at once, and a missed tick
// is skipped. Notifications tick at most once a second; circuit passes run
// at most every 50 ms. Every instant is the manager's clock.
//
// The task holds the manager only weakly and ends once the manager's
// `shutdown` watch changes or the manager is gone.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/task.hpp"
#include "relay/config/network_config.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::scheduler {

// The least time between two ticks caused by notifications, and between
// two circuit passes.
inline constexpr std::chrono::seconds kNotifiedTickSpacing{1};
inline constexpr std::chrono::milliseconds kCircuitPassSpacing{50};
// A tick count that is a multiple of this reports a short discovery state.
inline constexpr std::uint64_t kDiscoveryReportTicks = 10;
// Fewer circuits than this count as short of circuits.
inline constexpr std::size_t kWantedCircuits = 3;

// One tick as it ran, for whoever watches the scheduler.
struct SchedulerTick {
    std::uint64_t count = 0;
    platform::runtime::Instant at{};
    // The interval's mode after the tick.
    bool ready_mode = false;
};

class SchedulerObserver {
public:
    virtual ~SchedulerObserver() = default;
    // Called on the scheduler's task at the end of every tick and of every
    // circuit pass; must not block.
    virtual void on_tick(const SchedulerTick& tick) = 0;
    virtual void on_circuit_pass(platform::runtime::Instant) {}
};

// Starts the scheduler on the manager's runtime, outside any task set.
void start_circuit_scheduler(const std::shared_ptr<NetworkManager>& manager,
                             std::shared_ptr<SchedulerObserver> observer = nullptr);

// The scheduler task's body.
platform::runtime::Task<void> run_network_scheduler(std::weak_ptr<NetworkManager> manager,
                                                    std::shared_ptr<const relay::config::NetworkConfig> config,
                                                    std::shared_ptr<SchedulerObserver> observer = nullptr);

// Verifies a registered identity's circuits: all of them, staggered, when
// the report is due; otherwise those awaiting authentication or last
// checked at least `first_report_delay` ago. Nothing for an identity that
// is not registered.
void refresh_target_circuits(NetworkManager& manager, const std::string& target, bool report_due,
                             platform::runtime::Duration first_report_delay);

}  // namespace korvane::corvat::network::scheduler
