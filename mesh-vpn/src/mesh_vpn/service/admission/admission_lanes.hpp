// The admission lanes of the service loop: four task sets of at most two
// tasks each, in which admission work (pairing requests, Home and classic
// admission requests, classic refusals) runs beside the loop. A request
// whose lane is full is dropped at once, so a flood of requests never
// starts more than eight tasks. Lane 0 takes every pairing request and the
// admission requests of the standing that selects it, lanes 1 and 2 the
// admission requests of the other two standings, lane 3 every classic
// request a Home-only host refuses, so a burst of refusals never delays
// pairing or admission.
//
// The lanes belong to the service loop task alone (no lock): it creates
// them empty when it starts, takes finished tasks out as part of its wait
// and drains them (every task aborted and awaited) when its loop ends. A
// task that finished still holds its place until it has been taken out.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::service::admission {

inline constexpr std::string_view kAdmissionLanesLogTarget = "mesh_vpn::service";
inline constexpr std::string_view kAdmissionLanesDrainedText = "VPN admission lanes drained";

inline constexpr std::size_t kAdmissionLaneCount = 4;
inline constexpr std::size_t kAdmissionLaneCapacity = 2;
inline constexpr std::size_t kPairingAdmissionLane = 0;
inline constexpr std::size_t kClassicRefusalLane = 3;

struct AdmissionLanes {
    explicit AdmissionLanes(platform::runtime::Handle handle);

    std::array<platform::runtime::TaskSet<void>, kAdmissionLaneCount> lanes;
};

// One task taken out of a lane: the lane and how the task ended (a
// cancellation or a panic is a join error).
struct AdmissionLaneEnd {
    std::size_t lane = 0;
    platform::runtime::JoinResult<void> outcome;
};

// Empty lanes whose tasks run on `handle` (the current runtime by default).
AdmissionLanes new_admission_lanes(platform::runtime::Handle handle = platform::runtime::Handle::current());

// Starts `work` in `lane` when that lane holds fewer than two tasks and
// answers true; otherwise drops the work unstarted (with everything it
// captured) and answers false. A lane index past the last lane is never
// free.
bool try_dispatch_admission_lane(AdmissionLanes& lanes, std::size_t lane, platform::runtime::Task<void> work);

// One finished task, looked for in lane 0, 1, 2 and then 3; none at once
// when no lane holds a task; otherwise waits until a task ends. A cancelled
// wait takes no task out.
platform::runtime::Task<std::optional<AdmissionLaneEnd>> join_next_admission_lane(AdmissionLanes& lanes);

// Whether some lane holds fewer than two tasks.
bool admission_lanes_have_room(const AdmissionLanes& lanes);
// Whether no lane holds a task.
bool admission_lanes_idle(const AdmissionLanes& lanes);

// Aborts every task of every lane, then takes tasks out (their ends, panics
// included, are dropped) until every lane is empty, and logs DEBUG "VPN
// admission lanes drained" with the tasks left in each lane (`lane0` to
// `lane3`, all 0).
platform::runtime::Task<void> drain_admission_lanes(AdmissionLanes& lanes);

}  // namespace korvane::mesh_vpn::service::admission
