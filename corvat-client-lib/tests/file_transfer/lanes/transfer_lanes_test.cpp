/*
 * Runs TransferLanes against a write function that records peer and text, a manual clock and a
 * report channel read by the test. Most tests use a current-thread runtime, where lane tasks move
 * only inside run_until_idle or block_on, so frames enqueued between those calls are all waiting
 * when a lane next runs. Failing writes, a closed report channel and a channel with a single slot
 * bring out the lanes' less usual paths. The last test uses worker threads, where order varies,
 * and therefore counts frames and reports.
 */
#include "corvat/file_transfer/lanes/transfer_lanes.hpp"

#include "platform/logging/test_sink.hpp"

#include "support/lane_frames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::corvat::file_transfer::lanes {
namespace {

using namespace std::chrono_literals;

// The log checks count messages under this target, so it must match the one the lanes log under.
constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::lanes";

TransferId id(std::uint8_t n) {
    return test_support::filled_id(n);
}
std::vector<std::uint8_t> bytes(std::string_view text) {
    return test_support::text_frame(text);
}

// What the lanes wrote, peer and frame text, in order.
struct Written {
    std::vector<std::pair<std::string, std::string>> frames;
    // Looked at after the frame is recorded, so failed writes appear in `frames` too.
    bool fail = false;
};

// Peer and frame are taken by value because a coroutine keeps its own copy of such parameters,
// which stays valid after the caller's arguments are gone.
runtime::Task<LaneSendResult> write_to(std::shared_ptr<Written> written, std::string peer,
                                       std::vector<std::uint8_t> frame) {
    written->frames.emplace_back(std::move(peer), std::string(frame.begin(), frame.end()));
    if (written->fail) co_return std::unexpected(std::string("relay connection closed"));
    co_return LaneSendResult{};
}

class TransferLanesTest : public ::testing::Test {
protected:
    explicit TransferLanesTest(std::size_t report_slots = kChunkReportSlots) {
        auto [sender, receiver] = runtime::mpsc::channel<ChunkReport>(report_slots);
        reports_.emplace(std::move(receiver));
        lanes_.emplace(
            rt_.handle(), clock_,
            [written = written_](std::string peer, std::vector<std::uint8_t> frame) {
                return write_to(written, std::move(peer), std::move(frame));
            },
            std::move(sender));
    }
    ~TransferLanesTest() override {
        // A lane still held by a test would go on waiting. Stopping it and then running to idle
        // lets its task finish while the clock, the record and the channel still exist.
        lanes_->stop_transfer_lanes();
        rt_.run_until_idle();
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& [peer, text] : written_->frames)
            out.push_back(text);
        return out;
    }

    // Declared first and so destroyed last, after the lanes and the channel.
    runtime::Runtime rt_{runtime::Runtime::current_thread()};
    std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
    std::shared_ptr<Written> written_ = std::make_shared<Written>();
    // Optional so that a test can drop the receiver early and leave the lanes with nobody to
    // report to.
    std::optional<runtime::mpsc::Receiver<ChunkReport>> reports_;
    std::optional<TransferLanes> lanes_;
};

TEST_F(TransferLanesTest, ALaneForAFrameAloneEndsOnceItIsWrittenAndAHeldLaneWaits) {
    lanes_->enqueue_control_frame("peer-a", id(1), ControlKind::Refuse, bytes("refuse"), FrameClass::Unsolicited);
    lanes_->hold_transfer_lane("peer-b");
    rt_.run_until_idle();
    EXPECT_EQ(written_->frames, (std::vector<std::pair<std::string, std::string>>{{"peer-a", "refuse"}}));
    // Nothing holds this lane, so its task ends with its queue empty, while peer-b's lane stays
    // alive without having had a frame.
    EXPECT_EQ(lanes_->live_lane("peer-a"), nullptr);
    ASSERT_NE(lanes_->live_lane("peer-b"), nullptr);

    // The held lane takes new frames without a new task; after its release it ends.
    lanes_->enqueue_control_frame("peer-b", id(2), ControlKind::Offer, bytes("offer"), FrameClass::Transfer);
    rt_.run_until_idle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"refuse", "offer"}));
    lanes_->release_transfer_lane("peer-b");
    // The release alone doesn't end the lane: its task has to run once more.
    rt_.run_until_idle();
    EXPECT_EQ(lanes_->live_lane("peer-b"), nullptr);

    // An ended lane is replaced by a new lane task on the next frame.
    lanes_->enqueue_control_frame("peer-a", id(3), ControlKind::Stop, bytes("stop"), FrameClass::Transfer);
    rt_.run_until_idle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"refuse", "offer", "stop"}));
}

TEST_F(TransferLanesTest, AfterStopTheQueuedRefuseGoesOutAndTheChunksAreDropped) {
    lanes_->hold_transfer_lane("peer-a");
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(lanes_->enqueue_chunk_frame("peer-a", id(1), i, bytes("chunk")));
    lanes_->enqueue_control_frame("peer-a", id(2), ControlKind::Refuse, bytes("refuse"), FrameClass::Unsolicited);
    // Nothing has run since the lane was held, so all five chunks are still queued when the stop
    // comes.
    lanes_->stop_transfer_lanes();
    auto joined = rt_.block_on(lanes_->join_transfer_lanes());
    ASSERT_TRUE(joined);
    EXPECT_EQ(texts(), (std::vector<std::string>{"refuse"}));
    EXPECT_EQ(lanes_->live_lane("peer-a"), nullptr);
    // Chunks dropped unwritten produce no report.
    EXPECT_FALSE(reports_->try_receive());
}

TEST_F(TransferLanesTest, TheUnsolicitedFrameBeyondTheBoundIsDroppedCountedAndLogged) {
    platform::logging::TestSink log;
    // One push more than the bound, with no run in between, so no frame can leave and free a
    // place.
    for (std::uint8_t n = 0; n <= kMaxUnsolicitedFrames; ++n)
        lanes_->enqueue_control_frame("peer-a", id(n), ControlKind::Refuse, bytes("refuse"), FrameClass::Unsolicited);
    // The drop is counted and logged during the enqueue itself, before the lane has run.
    EXPECT_EQ(lanes_->dropped_control_frames(), 1u);
    EXPECT_EQ(log.count(kTarget, "file transfer control frame dropped at lane capacity"), 1u);
    rt_.run_until_idle();
    EXPECT_EQ(written_->frames.size(), kMaxUnsolicitedFrames);
}

TEST_F(TransferLanesTest, EveryChunkIsReportedWithItsTimeEvenWhenItsWriteFails) {
    platform::logging::TestSink log;
    written_->fail = true;
    lanes_->hold_transfer_lane("peer-a");
    lanes_->enqueue_control_frame("peer-a", id(1), ControlKind::Accept, bytes("accept"), FrameClass::Transfer);
    // Moves the time between creating the lane and queueing the chunk: a report stamped with the
    // lane's start would be three seconds early.
    clock_->advance(3s);
    ASSERT_TRUE(lanes_->enqueue_chunk_frame("peer-a", id(1), 7, bytes("chunk")));
    rt_.run_until_idle();

    auto report = reports_->try_receive();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->transfer, id(1));
    // The first report is for chunk 7 although the Accept was queued earlier, so the control
    // frame, failed as well, made no report ahead of it.
    EXPECT_EQ(report->index, 7u);
    EXPECT_EQ(report->sent_at, clock_->now());
    EXPECT_EQ(log.count(kTarget, "file transfer control frame send failed"), 1u);
    EXPECT_EQ(log.count(kTarget, "file transfer chunk send failed"), 1u);
    // Failed writes do not end the lane.
    EXPECT_NE(lanes_->live_lane("peer-a"), nullptr);
}

TEST_F(TransferLanesTest, AReportAfterTheEngineStoppedIsDroppedWithItsEvent) {
    platform::logging::TestSink log;
    // With the receiver gone the chunk is still written; only its report is lost, and that is
    // logged once.
    reports_.reset();
    ASSERT_TRUE(lanes_->enqueue_chunk_frame("peer-a", id(1), 0, bytes("chunk")));
    rt_.run_until_idle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"chunk"}));
    EXPECT_EQ(log.count(kTarget, "file transfer chunk report dropped after engine stop"), 1u);
}

class FullReportQueueTest : public TransferLanesTest {
protected:
    // With one slot, the second unread report already makes the lane wait.
    FullReportQueueTest() : TransferLanesTest(1) {}
};

TEST_F(FullReportQueueTest, AFullReportQueueHoldsTheLaneUntilASlotFrees) {
    lanes_->hold_transfer_lane("peer-a");
    for (std::uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(lanes_->enqueue_chunk_frame("peer-a", id(1), i, bytes("chunk-" + std::to_string(i))));
    rt_.run_until_idle();
    // Chunk 0's report took the only slot; chunk 1 was written and its report waits.
    EXPECT_EQ(texts(), (std::vector<std::string>{"chunk-0", "chunk-1"}));
    // Not even a control frame passes a lane that waits to report.
    lanes_->enqueue_control_frame("peer-a", id(1), ControlKind::Ack, bytes("ack"), FrameClass::Transfer);
    rt_.run_until_idle();
    EXPECT_EQ(written_->frames.size(), 2u);

    // Taking report 0 lets report 1 into the slot and the lane moves on: it writes the Ack, then
    // chunk 2, and waits again with that report. Chunk 3 stays queued.
    EXPECT_EQ(reports_->try_receive()->index, 0u);
    rt_.run_until_idle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"chunk-0", "chunk-1", "ack", "chunk-2"}));
}

TEST_F(FullReportQueueTest, AFullReportQueueHoldsTheLaneUntilTheEngineStops) {
    platform::logging::TestSink log;
    lanes_->hold_transfer_lane("peer-a");
    for (std::uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(lanes_->enqueue_chunk_frame("peer-a", id(1), i, bytes("chunk-" + std::to_string(i))));
    rt_.run_until_idle();
    EXPECT_EQ(written_->frames.size(), 2u);

    lanes_->enqueue_control_frame("peer-a", id(1), ControlKind::Stop, bytes("stop"), FrameClass::Transfer);
    // Wakes the lane from its wait for a slot, after which the Stop is written and chunks 2 and 3
    // are dropped.
    lanes_->stop_transfer_lanes();
    auto joined = rt_.block_on(lanes_->join_transfer_lanes());
    ASSERT_TRUE(joined);
    // The waiting report is given up silently; the Stop still goes out.
    EXPECT_EQ(texts(), (std::vector<std::string>{"chunk-0", "chunk-1", "stop"}));
    EXPECT_EQ(log.count(kTarget, "file transfer chunk report dropped after engine stop"), 0u);
    // The report left is chunk 0's, which already had the slot.
    EXPECT_EQ(reports_->size(), 1u);
}

// Lane tasks on four worker threads while the engine side holds, feeds and
// releases lanes from its own thread: every chunk is written and reported
// once, every lane ends, whatever the interleaving.
TEST(TransferLanesOnWorkers, WriteAndReportEveryChunkOnce) {
    runtime::Runtime rt(runtime::Runtime::multi_thread(4, "lanes-test"));
    // The workers can write for several peers at once, so the counts need the mutex.
    struct Seen {
        std::mutex mutex;
        std::map<std::string, std::size_t> frames;
    };
    auto seen = std::make_shared<Seen>();
    auto [sender, reports] = runtime::mpsc::channel<ChunkReport>(kChunkReportSlots);
    auto clock = runtime::ManualClock::create();
    TransferLanes lanes(
        rt.handle(), clock,
        [seen](std::string peer, std::vector<std::uint8_t> frame) -> runtime::Task<LaneSendResult> {
            // This lambda is a plain function that returns a task: the frame is counted during the
            // call, and the lock is released before the task is ever awaited.
            std::lock_guard lock(seen->mutex);
            ++seen->frames[peer + "/" + std::string(frame.begin(), frame.end())];
            // The result goes in as a parameter, which the coroutine keeps in its frame. A capture
            // would live in this temporary lambda and be gone when the task runs.
            return [](LaneSendResult ok) -> runtime::Task<LaneSendResult> { co_return ok; }(LaneSendResult{});
        },
        std::move(sender));

    constexpr std::uint32_t kChunksPerPeer = 300;
    const std::vector<std::string> peers{"peer-a", "peer-b", "peer-c", "peer-d"};
    std::size_t reported = 0;
    for (int round = 0; round < 3; ++round) {
        // Held for the whole round, so a lane that runs empty between two passes waits for more
        // frames and doesn't end.
        for (const auto& peer : peers)
            lanes.hold_transfer_lane(peer);
        std::map<std::string, std::uint32_t> next;
        bool more = true;
        while (more) {
            more = false;
            for (const auto& peer : peers) {
                std::uint32_t& index = next[peer];
                while (index < kChunksPerPeer) {
                    auto transfer = id(static_cast<std::uint8_t>(index % 3));
                    auto text = "r" + std::to_string(round) + "-" + std::to_string(index);
                    // A full lane refuses the chunk. The index stays as it is, so the same chunk
                    // is tried on the next pass, and the other peers get their turn meanwhile.
                    if (!lanes.enqueue_chunk_frame(peer, transfer, index, bytes(text))) break;
                    // Mixes in control frames at 0, 50 and so on up to 250. How many get written
                    // varies, because an Ack still queued is replaced, so they aren't counted
                    // below.
                    if (index % 50 == 0)
                        lanes.enqueue_control_frame(peer, transfer, ControlKind::Ack, bytes("ack"),
                                                    FrameClass::Transfer);
                    ++index;
                }
                more |= index < kChunksPerPeer;
            }
            // Reports have to be taken while chunks are still being pushed: once the channel is
            // full the lanes wait, their queues stay full and no further chunk would be accepted.
            while (reports.try_receive())
                ++reported;
            std::this_thread::yield();
        }
        // Released with chunks possibly still queued; the wait below shows that these are written
        // and reported all the same.
        for (const auto& peer : peers)
            lanes.release_transfer_lane(peer);
        // Each round adds 4 * 300 = 1200 reports. The next round may then find a lane still ending
        // or already gone, and holding it must work in both cases.
        while (reported < (round + 1) * peers.size() * kChunksPerPeer) {
            if (reports.try_receive())
                ++reported;
            else
                std::this_thread::yield();
        }
    }
    lanes.stop_transfer_lanes();
    // After the join no lane task writes any more, so the counts below are final.
    ASSERT_TRUE(rt.block_on(lanes.join_transfer_lanes()));

    EXPECT_EQ(reported, 3 * peers.size() * kChunksPerPeer);
    std::lock_guard lock(seen->mutex);
    // A frame that was never written reads as 0 here, since operator[] creates the missing entry,
    // and fails just as one written twice does.
    for (const auto& peer : peers)
        for (int round = 0; round < 3; ++round)
            for (std::uint32_t index = 0; index < kChunksPerPeer; ++index)
                ASSERT_EQ((seen->frames[peer + "/r" + std::to_string(round) + "-" + std::to_string(index)]), 1u);
    for (const auto& peer : peers)
        EXPECT_EQ(lanes.live_lane(peer), nullptr);
}

}  // namespace
}  // namespace korvane::corvat::file_transfer::lanes
