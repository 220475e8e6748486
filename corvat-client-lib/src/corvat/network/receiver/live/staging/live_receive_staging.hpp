// The live receive staging of one relay connection: a single task that
// takes the connection's authenticated session packets batch by batch,
// sorts them into one lane per local identity, hands each lane's frames in
// arrival order to that identity's worker (at most 16 workers at a time),
// keeps the frames a worker cannot take yet until it can or until they
// expire, and retires lanes and workers when identities, the connection or
// senders go away. A frame that cannot be staged is logged
// ("Authenticated live receive refused") and dropped; nothing is answered.
//
// Frames for an identity whose worker is idle go straight to the worker;
// only those that meet a busy worker, a full byte budget or no free worker
// slot wait in the lane. When a seventeenth identity needs a worker, the
// lane idle the longest is retired to make room.
//
// The staging and its workers run on the manager's runtime and are counted
// by its task tracker; the staging ends once the network layer stops, the
// connection's receiver ends (its `connection_stop` watch changes or goes),
// or every batch sender is gone, and its workers end with it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <vector>

#include "corvat/network/receiver/live/live_lane.hpp"
#include "corvat/network/receiver/live/live_receive_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver::live {

inline constexpr std::string_view kStagingLogTarget = "corvat_client_lib::network::receiver::live::staging";
inline constexpr std::size_t kBatchChannelCapacity = 16;
inline constexpr std::size_t kMaxIdentityWorkers = 16;

struct LiveBatch {
    StagedFrames frames;
    BatchContext context;
};

// What the connection's receiver submits batches through.
using LiveBatchSender = platform::runtime::mpsc::Sender<LiveBatch>;

// Starts the staging of one relay connection; `connection_stop` follows its
// receiver.
LiveBatchSender create_live_receive_staging(const std::shared_ptr<NetworkManager>& manager,
                                            platform::runtime::watch::Receiver<bool> connection_stop);

// Submits one batch without waiting; an empty one is dropped and succeeds.
std::expected<void, StageLiveFrameError> stage_live_frame(LiveBatchSender& staging, StagedFrames frames,
                                                          BatchContext context);

}  // namespace korvane::corvat::network::receiver::live
