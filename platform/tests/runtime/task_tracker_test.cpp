/*
 * Checks when a TaskTracker's wait ends: the tracker must be closed and its count of tracked tasks
 * must be zero. `track` wraps a task and counts it at once, and a Notify gate holds the task so
 * that the test decides when it ends. `yield_now` lets spawned tasks reach their gates or waits
 * before the test looks at them.
 */
#include "platform/runtime/task_tracker.hpp"

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::runtime {
namespace {

using testing::run;

Task<void> wait_for(Notify gate) {
    co_await gate.notified();
}

Task<void> wait_on(TaskTracker tracker) {
    co_await tracker.wait();
}

TEST(TaskTracker, WaitEndsOnlyOnceClosedAndNoTrackedTaskIsLeft) {
    run([]() -> Task<void> {
        TaskTracker tracker;
        Notify first_gate;
        Notify second_gate;
        auto first = spawn(tracker.track(wait_for(first_gate)));
        auto second = spawn(tracker.track(wait_for(second_gate)));
        auto waiting = spawn(wait_on(tracker));
        co_await yield_now();
        EXPECT_EQ(tracker.size(), 2u);
        EXPECT_FALSE(waiting.is_finished()) << "an open tracker is never done";

        tracker.close();
        first_gate.notify_one();
        co_await first.join();
        // Gives `waiting` a turn after the count fell from 2 to 1; a wait that ended on any
        // finished task would show up below.
        co_await yield_now();
        EXPECT_TRUE(tracker.is_closed());
        EXPECT_EQ(tracker.size(), 1u);
        EXPECT_FALSE(waiting.is_finished()) << "one tracked task is still running";

        second_gate.notify_one();
        EXPECT_TRUE(co_await waiting.join());
        EXPECT_EQ(tracker.size(), 0u);
    });
}

TEST(TaskTracker, AnOpenTrackerWithoutTasksIsNotDoneAndAClosedOneWaitsForLateTasks) {
    run([]() -> Task<void> {
        TaskTracker tracker;
        auto waiting = spawn(wait_on(tracker));
        co_await yield_now();
        EXPECT_FALSE(waiting.is_finished());
        tracker.close();
        EXPECT_TRUE(co_await waiting.join());

        // Tracked after the close: the next wait covers it.
        Notify gate;
        auto late = spawn(tracker.track(wait_for(gate)));
        auto again = spawn(wait_on(tracker));
        co_await yield_now();
        // Closing does not stop `track` from counting: the late task makes the size 1, so this
        // wait blocks although the earlier one has ended.
        EXPECT_FALSE(again.is_finished());
        gate.notify_one();
        EXPECT_TRUE(co_await again.join());
        EXPECT_TRUE(co_await late.join());
    });
}

// However a tracked task ends (aborted while it waits, aborted before it
// ever ran, dropped unrun with its set), it stops counting.
TEST(TaskTracker, AbortedAndNeverRunTasksStopCounting) {
    run([]() -> Task<void> {
        TaskTracker tracker;
        // Nobody notifies this gate, so the tasks behind it can end only by abort or destruction.
        Notify never;
        auto waiting_task = spawn(tracker.track(wait_for(never)));
        co_await yield_now();
        auto never_ran = spawn(tracker.track(wait_for(never)));
        never_ran.abort();
        {
            TaskSet<void> set;
            set.spawn(tracker.track(wait_for(never)));
            // Dropped before its task first runs.
        }
        auto unwrapped = tracker.track(wait_for(never));  // made, never spawned
        // The body has not suspended since the abort and the end of the set, so both of those
        // tasks still count. With `waiting_task` and the unspawned `unwrapped` that makes 4.
        EXPECT_EQ(tracker.size(), 4u);
        { auto gone = std::move(unwrapped); }

        tracker.close();
        waiting_task.abort();
        // Suspending here lets the runtime dispose of the aborted tasks, which takes the count
        // from 3 to 0 and ends the wait.
        co_await tracker.wait();
        EXPECT_EQ(tracker.size(), 0u);
        EXPECT_TRUE((co_await never_ran.join()).error().is_cancelled());
    });
}

TEST(TaskTracker, ACancelledWaitLeavesTheTrackerAsItWas) {
    run([]() -> Task<void> {
        TaskTracker tracker;
        Notify gate;
        auto tracked = spawn(tracker.track(wait_for(gate)));
        tracker.close();
        auto waiting = spawn(wait_on(tracker));
        co_await yield_now();
        waiting.abort();
        EXPECT_TRUE((co_await waiting.join()).error().is_cancelled());
        // Abandoning a wait must neither uncount the task nor undo the close; the second wait
        // below depends on both.
        EXPECT_EQ(tracker.size(), 1u);
        gate.notify_one();
        co_await tracker.wait();
        EXPECT_TRUE(co_await tracked.join());
    });
}

}  // namespace
}  // namespace korvane::platform::runtime
