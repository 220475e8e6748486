/*
 * Runs coroutines on a single-threaded runtime to check the timers and spawned tasks that a
 * RuntimeBinding provides. The timer scenario moves a manual clock by hand, lets the other tasks
 * run, and then compares the wake count and the number of sleepers on the clock. Time therefore
 * passes only where the scenario advances it.
 */
#include "quic/runtime/runtime_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::quic::runtime {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;

// Lets the runtime's other tasks (timer sleepers) run.
rt::Task<void> settle() {
    for (int i = 0; i < 20; ++i)
        co_await rt::yield_now();
}

// The count is shared with every waker made here, so wakes through any of them add up, and a waker
// kept elsewhere still has a valid counter.
struct Wakes {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    Waker waker() const {
        return Waker([count = count] { count->fetch_add(1); });
    }
    int operator()() const { return count->load(); }
};

// Times below count from start. Each advance is followed by settle(), because a sleeper has to get
// its turn before its wake can show in the count.
rt::Task<void> timer_scenario(std::shared_ptr<rt::ManualClock> clock) {
    auto binding = RuntimeBinding::current_runtime_binding(clock);
    EXPECT_TRUE(binding);
    // A fatal gtest assertion uses a plain return, which a coroutine does not allow, hence the
    // check followed by co_return.
    if (!binding) co_return;
    const Instant start = binding->clock_now();
    EXPECT_EQ(start, to_quic_instant(clock->now()));
    Wakes wakes;
    auto timer = binding->create_timer(start + Duration::from_millis(10));

    // Pending until the deadline; one wake when it comes.
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Pending);
    clock->advance(milliseconds(9));
    co_await settle();
    EXPECT_EQ(wakes(), 0);
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Pending);
    clock->advance(milliseconds(1));
    co_await settle();
    EXPECT_EQ(wakes(), 1);
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Fired);
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Fired) << "fired stays fired until re-armed";

    // Moved later after the poll: the old instant passes without a wake.
    timer->rearm_timer(start + Duration::from_millis(30));
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Pending);
    timer->rearm_timer(start + Duration::from_millis(50));
    // The clock goes from 10 to 30 ms, the replaced deadline; the next step of 20 ms reaches the
    // real one at 50.
    clock->advance(milliseconds(20));
    co_await settle();
    EXPECT_EQ(wakes(), 1);
    EXPECT_EQ(clock->sleepers(), 1u) << "one sleeper per timer";
    clock->advance(milliseconds(20));
    co_await settle();
    EXPECT_EQ(wakes(), 2);

    // Moved earlier after the poll: the registered waker comes at the new
    // instant.
    timer->rearm_timer(start + Duration::from_millis(200));
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Pending);
    timer->rearm_timer(start + Duration::from_millis(60));
    // From 50 to 60 ms. No poll follows the re-arm, so the waker registered for 200 ms has to be
    // carried over to the earlier instant.
    clock->advance(milliseconds(10));
    co_await settle();
    EXPECT_EQ(wakes(), 3);
    EXPECT_EQ(clock->sleepers(), 0u);

    // A deadline already passed fires at the poll, with nothing to wait on.
    timer->rearm_timer(start);
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Fired);
    EXPECT_EQ(clock->sleepers(), 0u);

    // A dropped timer wakes nobody.
    timer->rearm_timer(binding->clock_now() + Duration::from_millis(5));
    EXPECT_EQ(timer->poll_timer(wakes.waker()), TimerPoll::Pending);
    // Dropped while its waker is registered for 65 ms, which the next advance reaches exactly.
    timer.reset();
    clock->advance(milliseconds(5));
    co_await settle();
    EXPECT_EQ(wakes(), 3);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(RuntimeBinding, TimersFollowTheBindingsClock) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto outcome = runtime.block_on(timer_scenario(rt::ManualClock::create()));
    ASSERT_TRUE(outcome) << outcome.error();
}

// Holds its own reference to the flag, so the flag outlives the task even if the spawner finishes
// first.
rt::Task<void> mark(std::shared_ptr<std::atomic<bool>> ran) {
    ran->store(true);
    co_return;
}

rt::Task<void> spawn_scenario() {
    auto binding = RuntimeBinding::current_runtime_binding();
    EXPECT_TRUE(binding);
    if (!binding) co_return;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    binding->spawn_task(mark(ran));
    // The spawned task is not awaited; yielding gives it the turns it needs to run.
    co_await settle();
    EXPECT_TRUE(ran->load());
}

TEST(RuntimeBinding, ExistsOnlyInsideARuntimeAndSpawnsDetachedTasks) {
    // Checked before a runtime is built and outside block_on, so there is no current runtime to
    // bind to.
    EXPECT_FALSE(RuntimeBinding::current_runtime_binding());
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto outcome = runtime.block_on(spawn_scenario());
    ASSERT_TRUE(outcome) << outcome.error();
}

}  // namespace
}  // namespace korvane::quic::runtime
