// The admission lanes: two tasks per lane with the third refused and
// dropped unstarted, a finished task holding its place until it is taken
// out, the fixed lane order of taking tasks out, panics as join errors, and
// the drain that aborts and awaits every lane.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mesh_vpn/service/admission/admission_lanes.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::admission {
namespace {

namespace rt = platform::runtime;

// What the lane tasks of one test share: how many started, how many ended
// (normally, by abort or by panic: their frames unwound).
struct Tally {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
};

struct CountsEnd {
    std::shared_ptr<Tally> tally;
    ~CountsEnd() { ++tally->ended; }
};

// Waits for `gate`, then ends (or throws, when `panic`).
rt::Task<void> gated(std::shared_ptr<Tally> tally, rt::Notify gate, bool panic = false) {
    CountsEnd end{tally};
    ++tally->started;
    co_await gate.notified();
    if (panic) throw std::runtime_error("worker broke");
}

rt::Task<void> finishes(std::shared_ptr<Tally> tally) {
    CountsEnd end{tally};
    ++tally->started;
    co_return;
}

// Lets every task that is ready run (a current-thread runtime).
rt::Task<void> settle() {
    for (int i = 0; i < 8; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class Body>
void run(Body body) {
    rt::Runtime runtime{rt::Runtime::current_thread("lanes-test")};
    auto outcome = runtime.block_on(body());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

TEST(AdmissionLanes, LaneTakesTwoTasksAndDropsTheThirdUntilOneIsTakenOut) {
    run([]() -> rt::Task<void> {
        auto tally = std::make_shared<Tally>();
        auto refused = std::make_shared<Tally>();
        auto lanes = new_admission_lanes();
        rt::Notify gate;
        EXPECT_TRUE(admission_lanes_idle(lanes));
        for (std::size_t lane = 0; lane < kAdmissionLaneCount; ++lane) {
            SCOPED_TRACE(lane);
            EXPECT_TRUE(try_dispatch_admission_lane(lanes, lane, gated(tally, gate)));
            EXPECT_TRUE(try_dispatch_admission_lane(lanes, lane, finishes(tally)));
            EXPECT_FALSE(try_dispatch_admission_lane(lanes, lane, finishes(refused)));
        }
        EXPECT_FALSE(try_dispatch_admission_lane(lanes, kAdmissionLaneCount, finishes(refused)));
        EXPECT_FALSE(admission_lanes_have_room(lanes));
        co_await settle();
        // Refused work never ran and let go of what it captured.
        EXPECT_EQ(refused->started, 0);
        EXPECT_EQ(refused.use_count(), 1);
        EXPECT_EQ(tally->started, 8);
        EXPECT_EQ(tally->ended, 4);
        // The four quick tasks have ended but still hold their places.
        EXPECT_FALSE(admission_lanes_have_room(lanes));
        EXPECT_FALSE(try_dispatch_admission_lane(lanes, 1, finishes(tally)));

        // Taken out in lane order, each lane then has room again.
        for (std::size_t lane = 0; lane < kAdmissionLaneCount; ++lane) {
            auto next = join_next_admission_lane(lanes);
            auto end = co_await std::move(next);
            EXPECT_TRUE(end && end->lane == lane && end->outcome);
        }
        EXPECT_TRUE(admission_lanes_have_room(lanes));
        EXPECT_TRUE(try_dispatch_admission_lane(lanes, 1, finishes(tally)));
        EXPECT_FALSE(try_dispatch_admission_lane(lanes, 1, finishes(tally)));
        auto drain = drain_admission_lanes(lanes);
        co_await std::move(drain);
    });
}

TEST(AdmissionLanes, RefusalsFillOnlyTheirOwnLane) {
    run([]() -> rt::Task<void> {
        auto tally = std::make_shared<Tally>();
        auto lanes = new_admission_lanes();
        rt::Notify gate;
        int refused = 0;
        for (int i = 0; i < 50; ++i)
            if (!try_dispatch_admission_lane(lanes, kClassicRefusalLane, gated(tally, gate))) ++refused;
        EXPECT_EQ(refused, 48);
        EXPECT_TRUE(admission_lanes_have_room(lanes));
        EXPECT_TRUE(try_dispatch_admission_lane(lanes, kPairingAdmissionLane, gated(tally, gate)));
        auto drain = drain_admission_lanes(lanes);
        co_await std::move(drain);
    });
}

TEST(AdmissionLanes, JoinWaitsForTheNextEndAndReportsPanicsAsErrors) {
    run([]() -> rt::Task<void> {
        auto tally = std::make_shared<Tally>();
        auto lanes = new_admission_lanes();
        {
            auto next = join_next_admission_lane(lanes);
            EXPECT_FALSE(co_await std::move(next));  // no lane holds a task: at once
        }
        rt::Notify quiet, breaks;
        EXPECT_TRUE(try_dispatch_admission_lane(lanes, 0, gated(tally, quiet)));
        EXPECT_TRUE(try_dispatch_admission_lane(lanes, 2, gated(tally, breaks, true)));
        // Woken by the panic in lane 2 while lane 0 still waits.
        auto waker = rt::spawn([](rt::Notify gate) -> rt::Task<void> {
            gate.notify_one();
            co_return;
        }(breaks));
        {
            auto next = join_next_admission_lane(lanes);
            auto end = co_await std::move(next);
            EXPECT_TRUE(end && end->lane == 2 && !end->outcome && end->outcome.error().is_panic());
            if (end && !end->outcome) {
                EXPECT_EQ(end->outcome.error().message(), "task panicked: worker broke");
            }
        }
        co_await waker.join();
        EXPECT_FALSE(admission_lanes_idle(lanes));
        quiet.notify_one();
        {
            auto next = join_next_admission_lane(lanes);
            auto end = co_await std::move(next);
            EXPECT_TRUE(end && end->lane == 0 && end->outcome);
        }
        EXPECT_TRUE(admission_lanes_idle(lanes));
    });
}

TEST(AdmissionLanes, DrainAbortsAndAwaitsEveryLane) {
    run([]() -> rt::Task<void> {
        auto tally = std::make_shared<Tally>();
        auto lanes = new_admission_lanes();
        rt::Notify never, breaks;
        for (std::size_t lane = 0; lane < kAdmissionLaneCount; ++lane) {
            EXPECT_TRUE(try_dispatch_admission_lane(lanes, lane, gated(tally, never)));
            EXPECT_TRUE(try_dispatch_admission_lane(lanes, lane, gated(tally, lane == 3 ? breaks : never, lane == 3)));
        }
        co_await settle();
        EXPECT_EQ(tally->started, 8);
        breaks.notify_one();  // one panics and waits, untaken, in lane 3
        co_await settle();
        EXPECT_EQ(tally->ended, 1);
        auto drain = drain_admission_lanes(lanes);
        co_await std::move(drain);
        EXPECT_EQ(tally->ended, 8);
        EXPECT_TRUE(admission_lanes_idle(lanes));
        auto next = join_next_admission_lane(lanes);
        EXPECT_FALSE(co_await std::move(next));
    });
}

// On worker threads, the loop's wait is woken by tasks ending elsewhere,
// and drain still returns only once every task has unwound.
TEST(AdmissionLanes, WorkerThreadsEndTasksWhileTheLoopWaits) {
    rt::Runtime runtime{rt::Runtime::multi_thread(4, "lanes-test")};
    auto outcome = runtime.block_on([]() -> rt::Task<void> {
        auto tally = std::make_shared<Tally>();
        auto lanes = new_admission_lanes();
        int taken = 0;
        int dispatched = 0;
        for (int round = 0; round < 200; ++round) {
            for (std::size_t lane = 0; lane < kAdmissionLaneCount; ++lane)
                if (try_dispatch_admission_lane(lanes, lane, finishes(tally))) ++dispatched;
            auto next = join_next_admission_lane(lanes);
            if (auto end = co_await std::move(next)) {
                EXPECT_TRUE(end->outcome);
                ++taken;
            }
        }
        rt::Notify never;
        while (try_dispatch_admission_lane(lanes, 1, gated(tally, never)))
            ++dispatched;
        auto drain = drain_admission_lanes(lanes);
        co_await std::move(drain);
        // Every task that started has unwound (one aborted before it first
        // ran never starts).
        EXPECT_LE(tally->started, dispatched);
        EXPECT_EQ(tally->ended, tally->started.load());
        EXPECT_EQ(taken, 200);
        EXPECT_TRUE(admission_lanes_idle(lanes));
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::admission
