/*
 * Starts a sending task for a peer when something is first queued or held for it, and runs the
 * loop that task executes. The registry side changes a lane under its mutex and then wakes it; the
 * task pops under the same mutex, sends with the mutex released, and looks again. A chunk also
 * yields a timed report, whose wait for room is the one place where the task blocks on the report
 * reader. For shutdown, `stop_transfer_lanes` comes before `join_transfer_lanes`.
 */
#include "corvat/file_transfer/lanes/transfer_lanes.hpp"

#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"
#include "relay/api/transfer_id.hpp"

#include <limits>
#include <optional>

namespace korvane::corvat::file_transfer::lanes {

namespace {

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::lanes";

using platform::logging::field;

// Completes once the lane is stopped; looked at first so a stopped engine
// never holds a lane on its full report queue.
runtime::Task<void> lane_stopped(std::shared_ptr<TransferLane> lane) {
    for (;;) {
        // Subscribed before the flag is read, so that a stop landing between the read and the wait
        // still wakes this task.
        auto woken = lane->wake.subscribe();
        {
            std::lock_guard lock(lane->mutex);
            if (lane->queue.stopped()) co_return;
        }
        co_await woken.wait();
    }
}

// False when the engine task is gone.
runtime::Task<bool> deliver_report(runtime::mpsc::Sender<ChunkReport> reports, ChunkReport report) {
    // Waits for a free slot; an empty result means the receiving end is closed, and the report is
    // given up.
    auto slot = co_await reports.reserve();
    if (!slot) co_return false;
    co_return std::move(*slot).send(report).has_value();
}

}  // namespace

TransferLanes::TransferLanes(runtime::Handle runtime, std::shared_ptr<runtime::Clock> clock, LaneSend send,
                             runtime::mpsc::Sender<ChunkReport> reports)
    : clock_(std::move(clock)),
      send_(std::make_shared<const LaneSend>(std::move(send))),
      reports_(std::move(reports)),
      tasks_(std::move(runtime)) {}

std::shared_ptr<TransferLane> TransferLanes::live_lane(const std::string& peer) const {
    auto found = lanes_.find(peer);
    if (found == lanes_.end()) return nullptr;
    // `ended` is written by the lane task, so it is read under the lane's mutex. An ended lane
    // stays in the map until `start_lane` puts a new one in its place, which is why finding an
    // entry is not enough.
    std::lock_guard lock(found->second->mutex);
    if (found->second->ended) return nullptr;
    return found->second;
}

void TransferLanes::start_lane(const std::string& peer, std::shared_ptr<TransferLane> lane) {
    // Lane tasks that ended are collected before another starts.
    while (tasks_.try_join_next()) {
    }
    // Overwrites the record of an ended lane; the map and the new task then share ownership of
    // `lane`.
    lanes_.insert_or_assign(peer, lane);
    tasks_.spawn(run_transfer_lane(peer, send_, std::move(lane), reports_, clock_));
}

void TransferLanes::enqueue_control_frame(const std::string& peer, const TransferId& transfer, ControlKind kind,
                                          std::vector<std::uint8_t> frame, FrameClass frame_class) {
    // A new lane gets its frame before its task can first look at the queue.
    std::shared_ptr<TransferLane> lane = live_lane(peer);
    bool fresh = !lane;
    if (fresh) lane = std::make_shared<TransferLane>();
    ControlPush pushed;
    {
        std::lock_guard lock(lane->mutex);
        pushed = lane->queue.push_control(ControlKey{transfer, kind}, std::move(frame), frame_class);
    }
    // A task that finds an empty queue and no holding transfer ends at its first look, so a fresh
    // lane is started only after the push. A running lane just needs the wake.
    if (fresh)
        start_lane(peer, lane);
    else
        lane->wake.notify_waiters();
    if (pushed == ControlPush::Dropped) {
        // Stops at the maximum instead of wrapping to zero. No lock is needed, as the counter
        // belongs to the registry and not to the lane.
        if (dropped_control_frames_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_control_frames_;
        KLOG_DEBUG(kTarget, "file transfer control frame dropped at lane capacity", field("lane", peer),
                   field("transfer", relay::api::format_transfer_id(transfer)), field("kind", to_string(kind)));
    }
}

bool TransferLanes::enqueue_chunk_frame(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                                        std::vector<std::uint8_t> frame) {
    std::shared_ptr<TransferLane> lane = live_lane(peer);
    bool fresh = !lane;
    if (fresh) lane = std::make_shared<TransferLane>();
    bool queued;
    {
        std::lock_guard lock(lane->mutex);
        // The bytes are moved in either way: after a false result the caller no longer has the
        // frame and must encode it again to retry. A fresh lane has an empty queue and so takes
        // the chunk.
        queued = lane->queue.push_chunk(transfer, index, std::move(frame));
    }
    if (fresh)
        start_lane(peer, lane);
    else
        lane->wake.notify_waiters();
    return queued;
}

void TransferLanes::discard_transfer_frames(const std::string& peer, const TransferId& transfer, ControlKinds kinds) {
    auto found = lanes_.find(peer);
    if (found == lanes_.end()) return;
    const std::shared_ptr<TransferLane>& lane = found->second;
    {
        std::lock_guard lock(lane->mutex);
        // Reaches only what is still queued; a frame the task has already popped is sent
        // regardless.
        lane->queue.remove_transfer_frames(transfer, kinds);
    }
    lane->wake.notify_waiters();
}

void TransferLanes::hold_transfer_lane(const std::string& peer) {
    std::shared_ptr<TransferLane> lane = live_lane(peer);
    if (!lane) {
        lane = std::make_shared<TransferLane>();
        // Set without the lock because no other task knows this lane yet, and before the start
        // because a count of zero would let the task end at once.
        lane->transfer_count = 1;
        start_lane(peer, std::move(lane));
        return;
    }
    {
        std::lock_guard lock(lane->mutex);
        ++lane->transfer_count;
    }
    lane->wake.notify_waiters();
}

void TransferLanes::release_transfer_lane(const std::string& peer) {
    auto found = lanes_.find(peer);
    if (found == lanes_.end()) return;
    const std::shared_ptr<TransferLane>& lane = found->second;
    {
        std::lock_guard lock(lane->mutex);
        // `stop_transfer_lanes` sets the count to zero while transfers may still release their
        // hold later; without the test the unsigned count would wrap and keep the lane waiting.
        if (lane->transfer_count > 0) --lane->transfer_count;
    }
    lane->wake.notify_waiters();
}

void TransferLanes::stop_transfer_lanes() {
    for (auto& [peer, lane] : lanes_) {
        {
            std::lock_guard lock(lane->mutex);
            // Both changes are made under one lock. With the flag alone, a lane held by a transfer
            // would drain and then wait for work instead of ending.
            lane->transfer_count = 0;
            lane->queue.set_stopped();
        }
        lane->wake.notify_waiters();
    }
}

// Does not ask the lanes to end: a lane still held by a transfer keeps this waiting.
runtime::Task<void> TransferLanes::join_transfer_lanes() {
    // A lane task that failed has nothing left to report. The outcome is
    // bound to a local: g++ 12 mishandles the temporary of a co_await in a
    // loop condition when its type has a destructor.
    for (;;) {
        auto ended = co_await tasks_.join_next();
        if (!ended) break;
    }
}

runtime::Task<std::string> run_transfer_lane(std::string peer, std::shared_ptr<const LaneSend> send,
                                             std::shared_ptr<TransferLane> lane,
                                             runtime::mpsc::Sender<ChunkReport> reports,
                                             std::shared_ptr<runtime::Clock> clock) {
    for (;;) {
        std::optional<LaneItem> item;
        std::optional<runtime::Notify::Subscription> woken;
        {
            // The pop, the check of the count and the subscription share one lock. A frame pushed
            // afterwards therefore finds the subscription already in place, and its wake is not
            // lost.
            std::lock_guard lock(lane->mutex);
            item = lane->queue.pop_lane_frame();
            if (!item) {
                if (lane->transfer_count == 0) {
                    lane->ended = true;
                    co_return peer;
                }
                woken.emplace(lane->wake.subscribe());
            }
        }
        if (woken) {
            // Waits with the mutex released. A wake promises no frame, as releases and stops send
            // it too, so the loop looks at the queue again.
            co_await woken->wait();
            continue;
        }

        if (auto* control = std::get_if<ControlFrame>(&*item)) {
            LaneSendResult sent = co_await (*send)(peer, std::move(control->bytes));
            // A failed control frame is only logged; the lane does not queue it again.
            if (!sent) KLOG_DEBUG(kTarget, "file transfer control frame send failed", field("error", sent.error()));
            continue;
        }

        auto& chunk = std::get<ChunkFrame>(*item);
        LaneSendResult sent = co_await (*send)(peer, std::move(chunk.bytes));
        if (!sent)
            KLOG_DEBUG(kTarget, "file transfer chunk send failed",
                       field("transfer", relay::api::format_transfer_id(chunk.transfer)), field("chunk", chunk.index),
                       field("error", sent.error()));
        // Made for failed sends as well, so the engine's timing covers a chunk that never left.
        ChunkReport report{chunk.transfer, chunk.index, clock->now()};
        // A queue with room takes the report at once; only a full one is
        // waited for, and that wait gives way to the lane's closing.
        bool delivered = true;
        if (auto at_once = reports.try_send(report); !at_once) {
            if (at_once.error().kind == runtime::TrySendKind::closed) {
                delivered = false;
            } else {
                // Index 0 means the lane was stopped first; the report is then abandoned without a
                // log line. Index 1 carries the result of `deliver_report`, false when the
                // receiver is gone. In both cases the loop goes on, so control frames still queued
                // are sent.
                auto waited = co_await runtime::select(lane_stopped(lane), deliver_report(reports, report));
                delivered = waited.index() == 0 || std::get<1>(waited);
            }
        }
        if (!delivered)
            KLOG_DEBUG(kTarget, "file transfer chunk report dropped after engine stop",
                       field("transfer", relay::api::format_transfer_id(chunk.transfer)));
    }
}

}  // namespace korvane::corvat::file_transfer::lanes
