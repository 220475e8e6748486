// The orderly stop of the relay client's network layer, run once by the
// engine that drives it when the VPN service stops (`run_network_shutdown`):
// a last traffic and circuit summary, the engine's identity unregistered,
// the network manager stopped in a fixed order so that no task can start
// new relay work while the others are stopped, bounded waits for the
// background tasks (2 s) and the engine's own tasks (3 s), and the send and
// receive phase summaries of the time since the engine started.
//
// The engine hands over what the stop needs as a `NetworkStopRecord`; the
// status hub is reached through the small `StatusHub` interface. The
// summary events go to target `mesh_vpn::mesh` at level info, and are only
// built when that target and level are enabled. Every instant is the
// manager's clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_set.hpp"
#include "relay/metrics/relay_metrics.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::shutdown {

inline constexpr std::string_view kStopLogTarget = "mesh_vpn::mesh";
// How long the manager's background tasks may take to end before they are
// aborted, and the engine's own tasks.
inline constexpr std::chrono::seconds kBackgroundDrainLimit{2};
inline constexpr std::chrono::seconds kEngineTaskLimit{3};

// The traffic counters of the status hub.
struct StatusSnapshot {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t dropped_packets = 0;
};

// What the stop reads and writes of the status hub the service shares with
// the window.
class StatusHub {
public:
    virtual ~StatusHub() = default;
    virtual StatusSnapshot read_status_snapshot() const = 0;
    // Swaps in the status counter kept beside the traffic counters; the
    // hub's observers hear of it when the value changed.
    virtual void set_status_counter(std::uint64_t value) = 0;
};

// The engine's own tasks: handles that only the holder of `lock`'s one
// permit may touch.
struct EngineTaskList {
    platform::runtime::Semaphore lock{1};
    std::vector<platform::runtime::JoinHandle<void>> handles;
};

struct NetworkStopRecord {
    std::shared_ptr<NetworkManager> manager;
    // The engine's local identity key.
    std::string identity;
    // Watched by every task of the engine.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<EngineTaskList> tasks;
    std::shared_ptr<StatusHub> status_hub;
    // The process-wide relay metrics when the engine started.
    std::array<relay::metrics::SendPhaseSnapshot, relay::metrics::send_phase_cell_count> send_baseline{};
    std::array<relay::metrics::ReceivePhaseSnapshot, relay::metrics::receive_phase_count> receive_baseline{};
};

// The stop sequence:
// 1. "VPN transport stopping" with the hub's traffic counters;
// 2. "VPN circuit stopping" per circuit summary, in order (`hops`,
//    `emitted_blocks`, `round_trip_micros`, empty without a measurement);
// 3. the engine's cancellation token is cancelled;
// 4. the engine's identity is unregistered;
// 5. the network layer stops: `shutdown` turns true, every relay
//    connection is closed, the peer-session answers, acknowledgement sends
//    and circuit verifications are aborted, the background tasks are taken
//    out and given 2 s (then aborted and awaited), the task tracker is
//    closed and awaited, and the relay connection table is emptied;
// 6. under the engine's task list, each engine task is awaited until a
//    deadline 3 s on, then aborted and awaited;
// 7. the hub's status counter is set to 0;
// 8. "VPN process send phase approximate interval summary" per send phase
//    cell with new observations since the baseline;
// 9. "VPN process receive phase approximate interval summary" per receive
//    phase with new observations;
// 10. the task list is released.
// No step fails the sequence; the tasks' results and failures are dropped.
platform::runtime::Task<void> run_network_shutdown(NetworkStopRecord engine);

// Ends once every task of the set has ended; their outcomes are dropped.
platform::runtime::Task<void> drain_background_tasks(platform::runtime::TaskSet<void>& tasks);

// Stops the network layer alone (step 5 above).
platform::runtime::Task<void> stop_network_layer(std::shared_ptr<NetworkManager> manager);

}  // namespace korvane::corvat::network::shutdown
