// The worker set of an attached VPN service and its supervision.
//
// Every worker is one task of a `VpnWorkerSet`: a task set (its join gives
// each worker's own result, or the runtime's join error when the worker
// threw or was aborted; dropping the set aborts what is left) whose tasks
// are also counted by a task tracker, so that the owner can tell that none
// of them exists any longer.
//
// `supervise_vpn_workers` waits for the stop token or the first worker to
// end, the stop token polled first, and turns that into the service's
// outcome: success on a stop (also when a worker ended in the same wake-up,
// or the token is found cancelled after a worker ended); State "VPN
// workers disappeared" for an empty set; State "VPN worker failed: " and
// the join error for a worker that threw or was aborted; a worker's own
// error unchanged; State "VPN worker stopped unexpectedly" for a worker
// that ended with success.
//
// `drain_vpn_workers` takes the workers down once their token is
// cancelled: each next worker gets 3 s to end by itself (the wait restarts
// whenever one ends; a join error is logged WARN "VPN worker shutdown
// failed"), then every worker still running is aborted and collected (a
// worker that had thrown is logged WARN "VPN worker abort failed"; an
// aborted worker and any worker's result are dropped silently).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/runtime/task_tracker.hpp"

namespace korvane::mesh_vpn::service::attached {

using WorkerResult = std::expected<void, errors::ServiceError>;
using WorkerTask = platform::runtime::Task<WorkerResult>;
using WorkerTaskSet = platform::runtime::TaskSet<WorkerResult>;

inline constexpr std::chrono::seconds kWorkerDrainWait{3};
inline constexpr std::string_view kWorkerStoppedText = "VPN worker stopped unexpectedly";
inline constexpr std::string_view kWorkersDisappearedText = "VPN workers disappeared";
inline constexpr std::string_view kWorkerFailedPrefix = "VPN worker failed: ";
inline constexpr std::string_view kWorkerShutdownFailedText = "VPN worker shutdown failed";
inline constexpr std::string_view kWorkerAbortFailedText = "VPN worker abort failed";

class VpnWorkerSet {
public:
    explicit VpnWorkerSet(platform::runtime::TaskTracker tracker,
                          platform::runtime::Handle handle = platform::runtime::Handle::current());

    // Starts `task` in the set, counted by the tracker until its frame is
    // gone.
    void spawn(WorkerTask task);
    // The set itself, for starters that spawn into a task set of their own
    // kind; tasks spawned there are not counted by the tracker.
    WorkerTaskSet& tasks() { return tasks_; }
    const platform::runtime::TaskTracker& tracker() const { return tracker_; }

    platform::runtime::Task<std::optional<platform::runtime::JoinResult<WorkerResult>>> join_next() {
        return tasks_.join_next();
    }
    void abort_all() { tasks_.abort_all(); }
    std::size_t size() const { return tasks_.size(); }
    bool empty() const { return tasks_.empty(); }

private:
    platform::runtime::TaskTracker tracker_;
    WorkerTaskSet tasks_;
};

// An error unchanged; success is State "VPN worker stopped unexpectedly".
errors::ServiceError vpn_worker_result_or_stopped(WorkerResult result);
// State "VPN workers disappeared".
errors::ServiceError err_vpn_workers_disappeared();

platform::runtime::Task<WorkerResult> supervise_vpn_workers(VpnWorkerSet& set,
                                                            platform::runtime::CancellationToken stop);

// Returns once the set is empty; the workers' token must already be
// cancelled.
platform::runtime::Task<void> drain_vpn_workers(VpnWorkerSet& set, platform::runtime::Clock& clock);

}  // namespace korvane::mesh_vpn::service::attached
