#include "mesh_vpn/service/admission/admission_lanes.hpp"

#include <utility>

#include "platform/logging/logger.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::admission {

namespace rt = platform::runtime;

namespace {

using LaneSet = rt::TaskSet<void>;

// The next task to end in `lane`; an empty lane never answers, so only
// lanes with tasks can win the race below.
rt::Task<std::optional<rt::JoinResult<void>>> next_end_of(LaneSet& lane) {
    if (lane.empty()) {
        rt::Notify never;
        co_await never.notified();
    }
    auto next = lane.join_next();
    co_return co_await std::move(next);
}

}  // namespace

AdmissionLanes::AdmissionLanes(rt::Handle handle)
    : lanes{LaneSet(handle), LaneSet(handle), LaneSet(handle), LaneSet(std::move(handle))} {}

AdmissionLanes new_admission_lanes(rt::Handle handle) {
    return AdmissionLanes(std::move(handle));
}

bool try_dispatch_admission_lane(AdmissionLanes& lanes, std::size_t lane, rt::Task<void> work) {
    if (lane >= kAdmissionLaneCount || lanes.lanes[lane].size() >= kAdmissionLaneCapacity) return false;
    lanes.lanes[lane].spawn(std::move(work));
    return true;
}

rt::Task<std::optional<AdmissionLaneEnd>> join_next_admission_lane(AdmissionLanes& lanes) {
    for (std::size_t lane = 0; lane < kAdmissionLaneCount; ++lane) {
        if (auto finished = lanes.lanes[lane].try_join_next()) co_return AdmissionLaneEnd{lane, std::move(*finished)};
    }
    if (admission_lanes_idle(lanes)) co_return std::nullopt;
    auto lane0 = next_end_of(lanes.lanes[0]);
    auto lane1 = next_end_of(lanes.lanes[1]);
    auto lane2 = next_end_of(lanes.lanes[2]);
    auto lane3 = next_end_of(lanes.lanes[3]);
    auto first = co_await rt::select(std::move(lane0), std::move(lane1), std::move(lane2), std::move(lane3));
    const std::size_t lane = first.index();
    auto end = std::visit([](auto& value) { return std::move(value); }, first);
    // A lane with a task always answers with one.
    if (!end) co_return std::nullopt;
    co_return AdmissionLaneEnd{lane, std::move(*end)};
}

bool admission_lanes_have_room(const AdmissionLanes& lanes) {
    for (const auto& lane : lanes.lanes)
        if (lane.size() < kAdmissionLaneCapacity) return true;
    return false;
}

bool admission_lanes_idle(const AdmissionLanes& lanes) {
    for (const auto& lane : lanes.lanes)
        if (!lane.empty()) return false;
    return true;
}

rt::Task<void> drain_admission_lanes(AdmissionLanes& lanes) {
    for (auto& lane : lanes.lanes)
        lane.abort_all();
    for (auto& lane : lanes.lanes) {
        auto emptied = lane.shutdown();
        co_await std::move(emptied);
    }
    namespace logging = platform::logging;
    KLOG_DEBUG(kAdmissionLanesLogTarget, kAdmissionLanesDrainedText, logging::field("lane0", lanes.lanes[0].size()),
               logging::field("lane1", lanes.lanes[1].size()), logging::field("lane2", lanes.lanes[2].size()),
               logging::field("lane3", lanes.lanes[3].size()));
}

}  // namespace korvane::mesh_vpn::service::admission
