// The lanes of the file-transfer engine: every frame the engine sends to a
// peer goes through that peer's lane, a queue (`LaneQueue`) drained by one
// lane task that writes the frames to the peer one at a time and reports
// every written chunk back to the engine task.
//
// `TransferLanes` is the engine's registry of lanes, used only by the engine
// task; each lane record is shared with its lane task under the lane's
// mutex. A lane lives while frames are queued for its peer or a transfer
// holds it; its task then marks it `ended` and leaves, and the next frame or
// transfer for that peer starts a new lane. At engine stop every lane is
// marked `stopped`: its task still writes the control frames it holds (so
// the stop notices reach the peer), drops its chunks and ends.
#pragma once

#include "corvat/file_transfer/lanes/queue/lane_queue.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::corvat::file_transfer::lanes {

namespace runtime = platform::runtime;

// The chunk report queue between the lane tasks and the engine task.
inline constexpr std::size_t kChunkReportSlots = 128;

// A chunk a lane task handed to the peer (or failed to): the engine times
// acknowledgements and retransmissions from `sent_at`.
struct ChunkReport {
    TransferId transfer{};
    std::uint32_t index = 0;
    // Taken just after the write finished.
    runtime::Instant sent_at{};
};

// The outcome of one write to a peer; a failure carries its text for the log.
using LaneSendResult = std::expected<void, std::string>;
// Writes one encoded frame to a peer: the relay client's direct send in the
// product, an in-memory link in tests.
using LaneSend = std::function<runtime::Task<LaneSendResult>(std::string peer, std::vector<std::uint8_t> frame)>;

// One peer's lane, shared by the registry and the lane task.
struct TransferLane {
    std::mutex mutex;
    // Guarded by `mutex`; its stop flag is the lane's `stopped`, set by the
    // engine at stop.
    LaneQueue queue;
    // Guarded by `mutex`: active transfers holding the lane. While above
    // zero the lane task waits for work instead of ending.
    std::uint64_t transfer_count = 0;
    // Guarded by `mutex`: set by the lane task as it leaves.
    bool ended = false;
    // Woken after every enqueue, release and stop.
    runtime::Notify wake;
};

class TransferLanes {
public:
    TransferLanes(runtime::Handle runtime, std::shared_ptr<runtime::Clock> clock, LaneSend send,
                  runtime::mpsc::Sender<ChunkReport> reports);
    TransferLanes(const TransferLanes&) = delete;
    TransferLanes& operator=(const TransferLanes&) = delete;

    // Queues a control frame for `peer`, replacing a queued one of the same
    // transfer and kind; an `Unsolicited` frame beyond the bound is dropped,
    // counted and logged.
    void enqueue_control_frame(const std::string& peer, const TransferId& transfer, ControlKind kind,
                               std::vector<std::uint8_t> frame, FrameClass frame_class);
    // False when the lane already holds kMaxQueuedChunks chunks.
    bool enqueue_chunk_frame(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                             std::vector<std::uint8_t> frame);

    // Takes out of `peer`'s lane every queued chunk of `transfer` and its
    // control frames of the given kinds, and wakes the lane.
    void discard_transfer_frames(const std::string& peer, const TransferId& transfer, ControlKinds kinds);

    // An active transfer takes and gives back its peer's lane.
    void hold_transfer_lane(const std::string& peer);
    void release_transfer_lane(const std::string& peer);

    // Engine stop: every lane is marked `stopped`, no transfer holds it any
    // more, and its task is woken.
    void stop_transfer_lanes();
    // Completes when every lane task has ended.
    runtime::Task<void> join_transfer_lanes();

    // Control frames dropped at lane capacity (saturating).
    std::uint64_t dropped_control_frames() const { return dropped_control_frames_; }
    // The live lane of `peer`, if any (for the engine's inspections).
    std::shared_ptr<TransferLane> live_lane(const std::string& peer) const;

private:
    void start_lane(const std::string& peer, std::shared_ptr<TransferLane> lane);

    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<const LaneSend> send_;
    runtime::mpsc::Sender<ChunkReport> reports_;
    std::unordered_map<std::string, std::shared_ptr<TransferLane>> lanes_;
    runtime::TaskSet<std::string> tasks_;
    std::uint64_t dropped_control_frames_ = 0;
};

// The lane task: pops under the lane's mutex and writes each frame after
// releasing it; after each chunk it reports to the engine, waiting for a
// report slot unless the lane is stopped meanwhile. Ends, marking the lane
// `ended`, when the queue is empty and no transfer holds the lane; its
// result is the peer.
runtime::Task<std::string> run_transfer_lane(std::string peer, std::shared_ptr<const LaneSend> send,
                                             std::shared_ptr<TransferLane> lane,
                                             runtime::mpsc::Sender<ChunkReport> reports,
                                             std::shared_ptr<runtime::Clock> clock);

}  // namespace korvane::corvat::file_transfer::lanes
