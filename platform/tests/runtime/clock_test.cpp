/*
 * Checks sleeps, timeouts, deadlines and `select`, largely on a manual clock that moves only when
 * a test advances it, so long waits cost no real time. Tasks have to be asleep before the clock is
 * advanced, since a sleep begun later counts from the new time; tests therefore poll `sleepers()`
 * or run the runtime until idle first. The remaining tests use the system clock, either with an
 * hour-long deadline that cannot plausibly fire or with waits of a few milliseconds.
 */
#include "platform/runtime/clock.hpp"
#include "platform/runtime/coarse_clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace korvane::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

// Records its id only after the sleep, so `order` lists the tasks as they woke. The shared
// pointers keep the clock and the list alive in the coroutine's frame.
Task<int> sleep_then(std::shared_ptr<ManualClock> clock, Duration d, int id, std::shared_ptr<std::vector<int>> order) {
    co_await clock->sleep(d);
    order->push_back(id);
    co_return id;
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadlineInDeadlineOrder) {
    run([]() -> Task<void> {
        auto clock = ManualClock::create();
        auto order = std::make_shared<std::vector<int>>();
        // Spawned as 3, 1, 2, so that waking in spawn order would not pass for waking in deadline
        // order.
        auto late = spawn(sleep_then(clock, 30s, 3, order));
        auto early = spawn(sleep_then(clock, 10s, 1, order));
        auto middle = spawn(sleep_then(clock, 20s, 2, order));
        EXPECT_TRUE(co_await until([&] { return clock->sleepers() == 3; }));
        // One second short of the earliest deadline, so nobody may wake; the next advance brings
        // the total to 34 s, beyond the last one at 30 s.
        clock->advance(9s);
        co_await yield_now();
        EXPECT_TRUE(order->empty());
        clock->advance(25s);  // past all three at once
        co_await late.join();
        co_await early.join();
        co_await middle.join();
        EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
        // A deadline already passed completes at once.
        co_await clock->sleep_until(clock->now() - 1s);
    });
}

TEST(ManualClock, NextWakeIsTheEarliestSleepersDeadline) {
    Runtime rt(Runtime::current_thread());
    auto clock = ManualClock::create();
    EXPECT_EQ(clock->next_wake(), std::nullopt);
    auto order = std::make_shared<std::vector<int>>();
    auto late = rt.spawn(sleep_then(clock, 30s, 2, order));
    auto early = rt.spawn(sleep_then(clock, 10s, 1, order));
    // Returns once both tasks are parked, which registers their deadlines; `next_wake` would have
    // nothing to report before that.
    rt.run_until_idle();
    EXPECT_EQ(clock->next_wake(), clock->now() + 10s);
    clock->advance(10s);
    rt.run_until_idle();
    // The 30 s sleeper has 30 - 10 = 20 s left, and the one that woke no longer counts.
    EXPECT_EQ(clock->next_wake(), clock->now() + 20s);
    clock->advance(20s);
    rt.run_until_idle();
    EXPECT_EQ(clock->next_wake(), std::nullopt);
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

// The result has two layers: the outer one says whether the time ran out, the inner optional is
// empty when the channel has ended.
Task<TimeoutResult<std::optional<int>>> receive_within(std::shared_ptr<ManualClock> clock, Duration d,
                                                       std::shared_ptr<mpsc::Receiver<int>> rx) {
    co_return co_await timeout(*clock, d, rx->receive());
}

TEST(Timeout, ElapsesWithoutRealSleepingAndLeavesTheChannelIntact) {
    run([]() -> Task<void> {
        auto clock = ManualClock::create();
        auto [tx, rx] = mpsc::channel<int>(4);
        auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
        auto started = std::chrono::steady_clock::now();
        auto waiting = spawn(receive_within(clock, 90s, shared_rx));
        EXPECT_TRUE(co_await until([&] { return clock->sleepers() == 1; }));
        clock->advance(90s);
        auto r = (co_await waiting.join()).value();
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error(), Elapsed{});
        EXPECT_EQ(Elapsed::message(), "deadline has elapsed");
        // Measured on the real clock: 90 s of manual time has to pass without an actual wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(clock->sleepers(), 0u);  // the timer was withdrawn

        // Work that finishes in time wins, and the sleeper is withdrawn.
        auto in_time = spawn(receive_within(clock, 90s, shared_rx));
        co_await yield_now();
        EXPECT_TRUE(tx.try_send(8));
        // The first `value()` unwraps the join, the second the timeout, leaving the optional from
        // the channel. Getting 8 also shows that the receive which timed out earlier left the
        // receiver usable.
        EXPECT_EQ((co_await in_time.join()).value().value(), std::optional<int>(8));
        EXPECT_TRUE(co_await until([&] { return clock->sleepers() == 0; }));
    });
}

TEST(Timeout, WorkReadyAtTheDeadlineWins) {
    run([]() -> Task<void> {
        auto clock = ManualClock::create();
        auto [tx, rx] = mpsc::channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        // The deadline equals the current time and so has already been reached, yet the queued
        // item must win over it.
        auto r = co_await deadline(*clock, clock->now(), rx.receive());
        EXPECT_TRUE(r);
    });
}

Task<void> wait_notified(Notify n) {
    co_await n.notified();
}

// The yield makes the failure arrive after the work has suspended once, rather than during its
// first step.
Task<int> fail_after_yield() {
    co_await yield_now();
    throw std::runtime_error("work failed");
    co_return 0;
}

// The `Notify` is local to the frame and nobody else can reach it, so this task ends only by being
// cancelled.
Task<int> wait_forever() {
    Notify never;
    co_await never.notified();
    co_return 0;
}

// Counts runs of the body, which lets a test tell a task that was merely created from one that was
// started.
Task<int> ready_now(std::shared_ptr<int> runs) {
    ++*runs;
    co_return 7;
}

// Puts the deadline in a task of its own, so that a test can abort the caller of `deadline` rather
// than the work inside it.
Task<TimeoutResult<int>> far_deadline(Task<int> work) {
    co_return co_await deadline(*system_clock(), system_clock()->now() + 1h, std::move(work));
}

// On the system clock a deadline's timer answers its cancellation without
// an exception: what the work ends with must still be what the deadline
// ends with, and a cancelled wait must still end as cancelled.
TEST(SystemClock, DeadlineEndsAsItsWorkOrItsCaller) {
    run([]() -> Task<void> {
        auto clock = system_clock();
        auto runs = std::make_shared<int>(0);
        const auto won = co_await deadline(*clock, clock->now() + 1h, ready_now(runs));
        EXPECT_EQ(won, TimeoutResult<int>(7));
        EXPECT_EQ(*runs, 1);

        try {
            (void)co_await deadline(*clock, clock->now() + 1h, fail_after_yield());
            ADD_FAILURE() << "the deadline returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "work failed");
        }

        const Notify never;
        const auto elapsed = co_await deadline(*clock, clock->now() + 1ms, wait_notified(never));
        EXPECT_FALSE(elapsed);

        // The caller aborted while both sides wait: cancelled, not elapsed.
        auto waiting = spawn(far_deadline(wait_forever()));
        // These turns let the deadline and its work start and park, so that the abort meets a wait
        // in progress.
        co_await yield_now();
        co_await yield_now();
        waiting.abort();
        const auto joined = co_await waiting.join();
        // An elapsed deadline would join successfully, with the error inside the value; a failed
        // join means the task itself was ended.
        EXPECT_FALSE(joined);
        if (!joined) {
            EXPECT_TRUE(joined.error().is_cancelled());
        }
    });
}

// A branch that finds the race already decided never runs its work.
TEST(Select, LaterBranchesOfADecidedSelectDoNotRun) {
    run([]() -> Task<void> {
        auto runs = std::make_shared<int>(0);
        auto [tx, rx] = mpsc::channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        // The queued item decides the race in the first branch, so the body of `ready_now` must
        // not start and the count stays 0.
        const auto r = co_await select(rx.receive(), ready_now(runs));
        EXPECT_EQ(r.index(), 0u);
        EXPECT_EQ(*runs, 0);
    });
}

TEST(SystemClock, SleepsForReal) {
    run([]() -> Task<void> {
        auto clock = system_clock();
        auto before = clock->now();
        co_await clock->sleep(5ms);
        // Only the lower bound is checked, as a busy machine may wake the sleeper late.
        EXPECT_GE(clock->now() - before, 5ms);
    });
}

TEST(CoarseSystemClock, IsNeverAheadOfThePreciseReadAndAtMostATickBehind) {
    for (int i = 0; i < 1000; ++i) {
        // The precise reads bracket the coarse one: it may not exceed the later read, and may
        // trail the earlier one by less than 50 ms.
        const auto before = std::chrono::steady_clock::now();
        const auto coarse = coarse_system_now();
        const auto after = std::chrono::steady_clock::now();
        // Fatal, because the next checks dereference the optional.
        ASSERT_TRUE(coarse.has_value());
        ASSERT_LE(*coarse, after);
        // A tick is at most 10 ms; the margin covers a preempted reader.
        ASSERT_GT(*coarse, before - 50ms);
    }
}

TEST(Select, EarliestReadyBranchWinsAndTheOthersAreCancelled) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        auto [tx2, rx2] = mpsc::channel<int>(4);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(tx2.try_send(2));
        // Both ready: the first argument wins, the second keeps its item.
        auto r = co_await select(rx.receive(), rx2.receive());
        EXPECT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), std::optional<int>(1));
        EXPECT_EQ(rx2.try_receive().value(), 2);

        Notify shutdown;
        auto clock = ManualClock::create();
        // Notified before anyone waits: the notification is kept, so the first branch is ready as
        // soon as it runs.
        shutdown.notify_one();
        auto three = co_await select(wait_notified(shutdown), rx.receive(), clock->sleep(1s));
        EXPECT_EQ(three.index(), 0u);
        // Whether or not the sleep was ever begun, the decided `select` must leave no sleeper on
        // the clock.
        EXPECT_EQ(clock->sleepers(), 0u);
    });
}

TEST(Select, AFailingBranchPropagates) {
    run([]() -> Task<void> {
        Notify never;
        // The `co_return` after the throw makes this lambda a coroutine; without it the exception
        // would leave the call itself, before `select` had started.
        auto failing = []() -> Task<int> {
            throw std::runtime_error("branch failed");
            co_return 0;
        };
        // The first branch never completes, so the exception from the second is the only way out
        // of the `select`.
        try {
            (void)co_await select(wait_notified(never), failing());
            ADD_FAILURE() << "select returned";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "branch failed");
        }
    });
}

}  // namespace
}  // namespace korvane::platform::runtime
