#include "platform/runtime/alarm.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace korvane::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

// The waits of one read under one alarm, on each kind of clock: the data
// wins every wait it is there for, the deadline the first wait after it
// passed, and every wait after that at once; nothing is left waiting.
TEST(Alarm, EveryWaitOnOneAlarmTakesTheDataFirstAndTheDeadlineOnceItPassed) {
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual clock" : "system clock");
        run([manual]() -> Task<void> {
            const std::shared_ptr<ManualClock> manual_clock = ManualClock::create();
            Clock& clock = manual ? static_cast<Clock&>(*manual_clock) : *system_clock();
            const Instant deadline = clock.now() + (manual ? 1s : 30ms);
            Notify data;
            Alarm alarm(clock, deadline);
            for (int wait = 0; wait < 3; ++wait) {
                data.notify_one();
                EXPECT_EQ(co_await first_of(data.notified_source(), alarm.source()), 0u) << wait;
            }
            auto waiting = spawn(first_of(data.notified_source(), alarm.source()));
            if (manual) {
                EXPECT_TRUE(co_await until([&] { return manual_clock->sleepers() == 1; }));
                manual_clock->advance(1s);
            }
            const JoinResult<std::size_t> woke = co_await waiting.join();
            EXPECT_EQ(woke.value_or(99), 1u);
            EXPECT_GE(clock.now(), deadline);
            // Past the deadline every wait is ready, the data still first.
            EXPECT_EQ(co_await first_of(data.notified_source(), alarm.source()), 1u);
            data.notify_one();
            EXPECT_EQ(co_await first_of(data.notified_source(), alarm.source()), 0u);
            EXPECT_EQ(manual_clock->sleepers(), 0u);
            // No wait the alarm won took the data's wake-up.
            data.notify_one();
            EXPECT_TRUE(data.try_notified());
        });
    }
}

// An alarm that goes before its deadline, with its timer started and a
// wait on it cancelled, leaves the runtime as it was: the timer's late
// completion touches nothing the alarm owned.
TEST(Alarm, AnAlarmGoneBeforeItsDeadlineLeavesNothingBehind) {
    Runtime runtime(Runtime::multi_thread(2, "alarm-test"));
    auto outcome = runtime.block_on([]() -> Task<void> {
        Notify data;
        {
            Alarm alarm(*system_clock(), std::chrono::steady_clock::now() + 5ms);
            data.notify_one();
            EXPECT_EQ(co_await first_of(data.notified_source(), alarm.source()), 0u);
            auto waiting = spawn(first_of(data.notified_source(), alarm.source()));
            co_await yield_now();
            waiting.abort();
            const JoinResult<std::size_t> woke = co_await waiting.join();
            // The wait was cancelled, unless the deadline came first.
            if (woke) EXPECT_EQ(*woke, 1u);
        }
        co_await system_clock()->sleep(20ms);
        data.notify_one();
        EXPECT_TRUE(data.try_notified());
    }());
    ASSERT_TRUE(outcome) << outcome.error();
}

}  // namespace
}  // namespace korvane::platform::runtime
