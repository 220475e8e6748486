// The identity worker of the live receive engine: one task per lane of a
// relay connection's staging, which takes the lane's frames one at a time
// and in order; checks that the identity, the connection and the sender's
// peer session still hold; runs the session receive admission (download
// pacing, then the commit to the session's replay window); and hands the
// admitted message to the identity's receive handler or, as a signalling
// packet, to the inbound packet delivery under a deadline. A refused frame
// is logged once ("Live receive refused") and the worker goes on.
//
// The worker tells the staging when it is idle or has made room
// (`signal_lane_ready`), at most one queued signal per lane. It ends, with
// no log line, when the network layer stops, the connection's receiver
// ends, the identity's registration ends, the staging retires its lane or
// closes its channel, or the manager is gone.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "corvat/network/receiver/live/live_lane.hpp"
#include "corvat/network/receiver/live/live_receive_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver::live {

inline constexpr std::string_view kLiveLogTarget = "corvat_client_lib::network::receiver::live";

struct IdentityWorkerInputs {
    std::weak_ptr<NetworkManager> manager;
    LaneHandle lane;
    platform::runtime::watch::Receiver<bool> shutdown;
    // Closed when the relay connection's receiver ends.
    platform::runtime::watch::Receiver<bool> connection_stop;
    // The identity's "active" watch of the lane's registration.
    platform::runtime::watch::Receiver<bool> identity_active;
    // Closed when the staging removes the lane.
    platform::runtime::watch::Receiver<bool> lane_retirement;
    platform::runtime::SemaphorePermit worker_permit;
    platform::runtime::mpsc::Receiver<LiveDelivery> deliveries;
};

platform::runtime::Task<void> run_live_identity_worker(IdentityWorkerInputs inputs);

// Puts the lane's signal on the staging's ready channel without waiting,
// unless one is already queued. A full or closed channel is logged
// ("Live receive readiness invariant failed") and the flag cleared.
void signal_lane_ready(LaneHandle& lane);

// Logs "Live receive refused" for `identity` (its short form) with the
// refusal's text.
void log_live_refusal(std::string_view identity, const LiveReceiveError& error);

}  // namespace korvane::corvat::network::receiver::live
