#include "mesh_vpn/service/attached/vpn_worker_set.hpp"

#include <string>
#include <utility>

#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::service::attached {

namespace rt = platform::runtime;
namespace logging = platform::logging;
using errors::ServiceError;

namespace {

constexpr std::string_view kSupervisionLogTarget = "mesh_vpn::service::attached";

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

}  // namespace

VpnWorkerSet::VpnWorkerSet(rt::TaskTracker tracker, rt::Handle handle)
    : tracker_(std::move(tracker)), tasks_(std::move(handle)) {}

void VpnWorkerSet::spawn(WorkerTask task) {
    tasks_.spawn(tracker_.track(std::move(task)));
}

ServiceError vpn_worker_result_or_stopped(WorkerResult result) {
    if (!result) return std::move(result.error());
    return state_error(std::string(kWorkerStoppedText));
}

ServiceError err_vpn_workers_disappeared() {
    return state_error(std::string(kWorkersDisappearedText));
}

rt::Task<WorkerResult> supervise_vpn_workers(VpnWorkerSet& set, rt::CancellationToken stop) {
    // The stop token is the first branch, so it wins when both are ready.
    rt::Task<void> stopped = stop.cancelled();
    auto next_worker = set.join_next();
    auto first = rt::select(std::move(stopped), std::move(next_worker));
    auto woken = co_await std::move(first);
    if (woken.index() == 0) co_return WorkerResult{};
    auto finished = std::move(std::get<1>(woken));
    if (!finished) co_return std::unexpected(err_vpn_workers_disappeared());
    if (!finished->has_value())
        co_return std::unexpected(state_error(std::string(kWorkerFailedPrefix) + finished->error().message()));
    if (stop.is_cancelled()) co_return WorkerResult{};
    co_return std::unexpected(vpn_worker_result_or_stopped(std::move(**finished)));
}

rt::Task<void> drain_vpn_workers(VpnWorkerSet& set, rt::Clock& clock) {
    for (;;) {
        auto next_worker = set.join_next();
        auto bounded = rt::timeout(clock, kWorkerDrainWait, std::move(next_worker));
        auto waited = co_await std::move(bounded);
        if (!waited || !*waited) break;
        const rt::JoinResult<WorkerResult>& joined = **waited;
        if (!joined)
            KLOG_WARN(kSupervisionLogTarget, kWorkerShutdownFailedText,
                      logging::field("error", joined.error().message()));
    }
    set.abort_all();
    for (;;) {
        auto next_worker = set.join_next();
        auto joined = co_await std::move(next_worker);
        if (!joined) break;
        if (!*joined && joined->error().is_panic())
            KLOG_WARN(kSupervisionLogTarget, kWorkerAbortFailedText,
                      logging::field("error", joined->error().message()));
    }
}

}  // namespace korvane::mesh_vpn::service::attached
