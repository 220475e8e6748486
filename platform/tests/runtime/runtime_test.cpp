/*
 * Drives runtimes through their handles: tasks are spawned or passed to block_on, parked on a
 * Notify, then ended by a wake-up, an abort or the destruction of the runtime, and the join
 * outcome is checked. Single-threaded runtimes serve where the order of turns matters, because a
 * spawned task gets no turn until the driving one suspends. Multi-threaded ones serve where tasks
 * must run side by side or off the calling thread. Shutdown tests keep the join handle outside the
 * runtime's scope, so the outcome can be read after the runtime is gone. The TaskSet tests use the
 * same pieces to check collection order and clean-up.
 */
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task_set.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::platform::runtime {
namespace {

using testing::until;

Task<int> answer() {
    co_return 42;
}

// Spawned coroutines take what they use as parameters: a lambda's captures
// die with the lambda object, before the task runs.
Task<int> wait_then(Notify notify, int value) {
    // The parameter is a copy that shares its state with the caller's Notify, so the caller's
    // notify_one ends this wait. A wake-up sent before the task first runs is stored and found
    // here.
    co_await notify.notified();
    co_return value;
}

TEST(Runtime, BlockOnReturnsTheTaskValueOnBothFlavours) {
    for (auto config : {Runtime::current_thread(), Runtime::multi_thread(2, "rt-test")}) {
        Runtime rt(config);
        auto result = rt.block_on(answer());
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 42);
    }
}

TEST(Runtime, CurrentThreadRuntimeRunsSpawnedTasksOnlyWhenDriven) {
    Runtime rt(Runtime::current_thread());
    bool ran = false;
    auto h = rt.spawn([](bool* flag) -> Task<void> {
        *flag = true;
        co_return;
    }(&ran));
    // Nothing drives this runtime between spawn and here, so reading the plain bool is no race.
    EXPECT_FALSE(ran);
    rt.run_until_idle();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(h.try_join().value().has_value());
}

TEST(Runtime, RunUntilIdleCountsWhatRanAndBlockingJobsCountUntilTheyReturn) {
    Runtime rt(Runtime::current_thread());
    EXPECT_EQ(rt.run_until_idle(), 0u);
    std::mutex gate;
    // Locked before the job is spawned, so the job cannot finish yet. The count below is 1 whether
    // the job is still queued or already blocked on the mutex.
    std::unique_lock hold(gate);
    auto job = rt.spawn_blocking([&gate] { std::lock_guard pass(gate); });
    EXPECT_EQ(rt.handle().blocking_jobs(), 1u);
    hold.unlock();
    // Waits without driving the runtime, since blocking jobs have threads of their own.
    while (rt.handle().blocking_jobs() > 0)
        std::this_thread::yield();
    // The job's outcome was handed on before it stopped counting.
    EXPECT_TRUE(job.is_finished());
    auto task = rt.spawn([]() -> Task<void> { co_return; }());
    EXPECT_GT(rt.run_until_idle(), 0u);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeDeathTest, BlockOnFromInsideTheSameRuntimeIsRefused) {
    // Runs the death test in a freshly started copy of the test program instead of carrying on
    // straight after a fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime is built inside the statement, so it and its threads exist in the child process
    // that is expected to die.
    EXPECT_DEATH(
        {
            Runtime rt(Runtime::current_thread());
            (void)rt.block_on([](Runtime* self) -> Task<void> {
                (void)self->block_on(answer());
                co_return;
            }(&rt));
        },
        "block_on called from a thread of the same runtime");
}

TEST(Runtime, WorkerThreadsCarryTheRuntimeName) {
    Runtime rt(Runtime::multi_thread(3, "mesh-vpn"));
    // Guards both sets, since the probes run on three workers at once.
    std::mutex mutex;
    std::set<std::string> names;
    std::set<std::thread::id> threads;
    auto probe = [&]() -> Task<void> {
        // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any
        // name in full.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        names.insert(name);
        threads.insert(std::this_thread::get_id());
        co_return;
    };
    auto result = rt.block_on([&]() -> Task<void> {
        TaskSet<void> set;
        for (int i = 0; i < 32; ++i)
            set.spawn(probe());  // probe's captures outlive the set
        // An empty result means the set has nothing left to join. Draining it here ensures that
        // the probes are done before their captures go and before the two sets are read without
        // the lock.
        for (;;) {
            auto next = co_await set.join_next();
            if (!next) break;
        }
    }());
    ASSERT_TRUE(result);
    EXPECT_EQ(names, std::set<std::string>{"mesh-vpn"});
    // The calling thread only waits in block_on on this flavour; the tasks run on the workers.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    // Names longer than the kernel's limit are cut, not refused.
    Runtime long_named(Runtime::multi_thread(1, "korvane-pairing-and-more"));
    auto name = long_named.block_on([]() -> Task<std::string> {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        co_return std::string(buf);
    }());
    // 16 bytes less the terminator leave 15 characters, and "korvane-pairing" is exactly 15, so
    // the rest of the name is cut off.
    EXPECT_EQ(*name, "korvane-pairing");
}

TEST(Runtime, PanicsAndAbortsBecomeJoinErrors) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on([]() -> Task<void> {
        auto failing = spawn([]() -> Task<int> {
            // The co_return below is not reached, but without it the lambda would not be a
            // coroutine and would throw at the call instead of inside the task.
            throw std::runtime_error("boom");
            co_return 1;
        }());
        auto failed = co_await failing.join();
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "task panicked: boom");

        Notify never;
        auto stuck = spawn(wait_then(never, 1));
        // Lets the task park first, so the abort hits a suspended wait; the next test covers a
        // task that has not started.
        co_await yield_now();
        EXPECT_FALSE(stuck.is_finished());
        stuck.abort();
        auto aborted = co_await stuck.join();
        EXPECT_FALSE(aborted);
        EXPECT_TRUE(aborted.error().is_cancelled());
        EXPECT_EQ(aborted.error().message(), "task was cancelled");
    }());
    EXPECT_TRUE(outcome);
}

TEST(Runtime, AbortBeforeTheTaskFirstRunsStillCancelsIt) {
    // Single-threaded, so the task cannot start before `abort`.
    Runtime rt(Runtime::current_thread());
    std::atomic<bool> reached_end{false};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto h = spawn([](std::atomic<bool>* end) -> Task<void> {
            co_await yield_now();
            *end = true;
        }(&reached_end));
        // There is no suspension between spawn and this call, so the body has not run a single
        // line yet. The flag must stay false and the join must still complete.
        h.abort();
        auto r = co_await h.join();
        EXPECT_FALSE(r);
        EXPECT_TRUE(r.error().is_cancelled());
    }());
    EXPECT_TRUE(outcome);
    EXPECT_FALSE(reached_end);
}

TEST(Runtime, CancelledJoinLeavesTheOutcomeForALaterJoin) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on([]() -> Task<void> {
        Notify go;
        // Shared, because the waiter task and this one both join through the same handle, and it
        // must outlive whichever ends first.
        auto worker = std::make_shared<JoinHandle<int>>(spawn(wait_then(go, 7)));
        auto waiter = spawn([](std::shared_ptr<JoinHandle<int>> w) -> Task<void> { (void)co_await w->join(); }(worker));
        co_await yield_now();
        // Cancels the task that is waiting, not the worker it waits for. The worker stays parked
        // until go is notified, and its 7 must still reach the second join.
        waiter.abort();
        EXPECT_TRUE((co_await waiter.join()).error().is_cancelled());
        go.notify_one();
        auto r = co_await worker->join();
        EXPECT_EQ(r.value(), 7);
    }());
    EXPECT_TRUE(outcome);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndReportsExceptions) {
    Runtime rt(Runtime::current_thread("blocking-test"));
    auto outcome = rt.block_on([]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto h = spawn_blocking([caller] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // Gives back the thread's name only when the job ran off the calling thread, so the
            // one comparison below checks both the thread and its name.
            return std::this_thread::get_id() != caller ? std::string(name) : std::string("same thread");
        });
        EXPECT_EQ((co_await h.join()).value(), "blocking-test");
        auto bad = spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
        EXPECT_EQ((co_await bad.join()).error().message(), "task panicked: bad input");
    }());
    EXPECT_TRUE(outcome);
}

// Polls `condition` for up to ten seconds.
bool eventually(const std::function<bool()>& condition) {
    // The condition is tried before each sleep of a millisecond, so one that already holds returns
    // at once. The sleep blocks the thread, so this is for plain test code; coroutines use until.
    for (int i = 0; i < 10'000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more, so a change during the last sleep still counts.
    return condition();
}

// A job still queued when the runtime shuts down never runs, and its handle
// reports it cancelled; the one running ends first.
TEST(Runtime, ABlockingJobStillQueuedAtShutdownIsCancelledUnrun) {
    RuntimeConfig config = Runtime::current_thread("blocking-drop");
    // With a single blocking thread the second job has to queue behind the first.
    config.blocking_threads = 1;
    auto rt = std::make_unique<Runtime>(config);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_started{false};
    std::atomic<bool> second_ran{false};
    auto first = rt->spawn_blocking([released, &first_started] {
        first_started = true;
        // Bounded, so a test that stops early cannot leave the shutdown waiting on this job for
        // ever.
        released.wait_for(std::chrono::seconds(10));
    });
    auto second = rt->spawn_blocking([&second_ran] { second_ran = true; });
    // Makes sure the first job is running before the shutdown; still queued, it would be cancelled
    // as well.
    ASSERT_TRUE(eventually([&] { return first_started.load(); }));
    // On a thread of its own, because destroying the runtime waits for the running job, and that
    // job waits for the release further down.
    std::thread closing([&rt] { rt.reset(); });
    // Comes before the release, so the queued job must be reported cancelled while the first one
    // is still running.
    EXPECT_TRUE(eventually([&] { return second.is_finished(); }));
    release.set_value();
    closing.join();
    EXPECT_FALSE(second_ran);
    const auto dropped = second.try_join();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(!*dropped && dropped->error().is_cancelled());
    const auto ran = first.try_join();
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->has_value());
}

TEST(Runtime, ShutdownCancelsParkedTasksAndTheirHandlesSayso) {
    std::optional<JoinHandle<void>> handle;
    {
        Runtime rt(Runtime::multi_thread(2, "rt-test"));
        Notify never;
        handle.emplace(rt.spawn([](Notify n) -> Task<void> { co_await n.notified(); }(never)));
        // Its handle is dropped at once, and the timer would run for an hour, so the scope can end
        // promptly only if shutdown also cancels a task suspended in Asio.
        rt.spawn([]() -> Task<void> {
            // A task that never suspends in our primitives but sleeps in Asio.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }());
    }
    // Checked without polling: the runtime's destructor has to settle its tasks' outcomes before
    // it returns.
    ASSERT_TRUE(handle->is_finished());
    auto r = handle->try_join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->error().is_cancelled());
}

// Tasks that start after many have ended take the ended tasks' strands and
// table slots: they must still run side by side, be counted once each and
// be reached by the shutdown's abort.
TEST(Runtime, TasksAfterManyEndedOnesRunSideBySideAndShutdownStillReachesThem) {
    constexpr int kTogether = 4;
    std::optional<JoinHandle<int>> parked;
    {
        Runtime rt(Runtime::multi_thread(kTogether, "rt-test"));
        const auto handle = rt.handle();
        // The baseline for the count check after the rounds, so a task that ended but was still
        // counted would show.
        const std::size_t before = handle.live_tasks();
        // More than the runtime keeps of ended tasks' strands.
        for (int round = 0; round < 600; ++round) {
            std::vector<JoinHandle<int>> batch;
            // Batches go 1, 2, 3, 4, 5 and round again, so 600 rounds start 120 * 15 = 1800 tasks
            // and the number alive together keeps changing.
            for (int i = 0; i < round % 5 + 1; ++i)
                batch.push_back(rt.spawn(answer()));
            for (auto& task : batch)
                ASSERT_EQ(rt.block_on(task.join()).value().value(), 42);
        }
        // The waiting task itself is the one live.
        EXPECT_TRUE(rt.block_on(until([&] { return handle.live_tasks() == before + 1; })).value());

        // Each task holds its worker until all have started: two of them on
        // one strand would never meet.
        auto arrived = std::make_shared<std::atomic<int>>(0);
        std::vector<JoinHandle<bool>> together;
        for (int i = 0; i < kTogether; ++i) {
            together.push_back(rt.spawn([](std::shared_ptr<std::atomic<int>> count) -> Task<bool> {
                count->fetch_add(1);
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // Spins without suspending, so the task keeps its worker. With four workers and
                // four tasks the count reaches 4 only if they really run at once; the 20 second
                // limit turns a failure into a false result instead of a hang.
                while (count->load() < kTogether && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::yield();
                co_return count->load() >= kTogether;
            }(arrived)));
        }
        for (auto& task : together)
            EXPECT_TRUE(rt.block_on(task.join()).value().value());

        Notify never;
        // Started after many tasks have ended, and left parked when the scope closes, so only the
        // shutdown can end it.
        parked.emplace(rt.spawn(wait_then(never, 1)));
    }
    ASSERT_TRUE(parked->is_finished());
    const auto outcome = parked->try_join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->error().is_cancelled());
}

TEST(TaskSet, JoinNextCollectsInCompletionOrderAndAbortAllStopsTheRest) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on([]() -> Task<void> {
        TaskSet<int> set;
        Notify first, second;
        // Spawned in the order 2, 1, 3 but told to end in the order 1, 2, so collecting by spawn
        // order would fail.
        set.spawn(wait_then(second, 2));
        set.spawn(wait_then(first, 1));
        Notify never;
        set.spawn(wait_then(never, 3));
        first.notify_one();
        EXPECT_EQ((co_await set.join_next())->value(), 1);
        second.notify_one();
        EXPECT_EQ((co_await set.join_next())->value(), 2);
        set.abort_all();
        // An aborted task still leaves an outcome to collect; only after that does join_next
        // report the set empty.
        auto last = co_await set.join_next();
        EXPECT_TRUE(last && last->error().is_cancelled());
        EXPECT_FALSE(co_await set.join_next());
    }());
    EXPECT_TRUE(outcome);
}

// More outcomes than the set first has room for, some collected between
// the ends: they still come in the order the tasks ended.
TEST(TaskSet, OutcomesThatPileUpComeInTheOrderTheTasksEnded) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on([]() -> Task<void> {
        TaskSet<int> set;
        std::vector<Notify> ends(12);
        for (std::size_t i = 0; i < ends.size(); ++i)
            set.spawn(wait_then(ends[i], static_cast<int>(i)));
        // Every task waits before the first is told to end.
        for (int n = 0; n < 4; ++n)
            co_await yield_now();
        // A permutation of 0 to 11, so each task ends exactly once and in an order unlike the
        // spawn order.
        const std::vector<std::size_t> order{3, 1, 4, 0, 8, 5, 2, 7, 6, 11, 9, 10};
        std::vector<std::size_t> collected;
        for (std::size_t k = 0; k < order.size(); ++k) {
            ends[order[k]].notify_one();
            // Two collected after the third end, the rest once all ended.
            if (k != 2 && k + 1 != order.size()) continue;
            // At k = 2 tasks 3, 1 and 4 have been told to end and two outcomes are taken, 3 and 1.
            // The 4 stays behind while the other nine pile up after it, and at k = 11 the loop
            // collects up to 12.
            const std::size_t until = k == 2 ? 2 : order.size();
            while (collected.size() < until) {
                auto joining = set.join_next();
                auto next = co_await std::move(joining);
                // Leaves the loop when an outcome is missing or failed, which would otherwise
                // never let collected grow to its target.
                if (!next || !*next) break;
                collected.push_back(static_cast<std::size_t>(**next));
            }
        }
        EXPECT_EQ(collected, order);
    }());
    EXPECT_TRUE(outcome);
}

TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
    Runtime rt(Runtime::multi_thread(2, "rt-test"));
    auto outcome = rt.block_on([]() -> Task<void> {
        // Shared with the tasks, because they unwind on other workers and may still touch the
        // counters after the set is gone.
        auto started = std::make_shared<std::atomic<int>>(0);
        auto aborted = std::make_shared<std::atomic<int>>(0);
        auto handle = Handle::current();
        {
            TaskSet<void> set;
            for (int i = 0; i < 4; ++i)
                set.spawn([](std::shared_ptr<std::atomic<int>> started,
                             std::shared_ptr<std::atomic<int>> count) -> Task<void> {
                    struct OnUnwind {
                        std::shared_ptr<std::atomic<int>> count;
                        ~OnUnwind() { ++*count; }
                    };
                    // Built before started is raised, so once started reads 4 there are four
                    // guards alive, and each adds one to the count when its frame is destroyed.
                    OnUnwind guard{count};
                    ++*started;
                    Notify never;
                    co_await never.notified();
                }(started, aborted));
            // A task aborted before it first runs never starts its body; wait
            // until all four are inside it, so each has something to unwind.
            EXPECT_TRUE(co_await until([&] { return started->load() == 4; }));
        }
        // Polls, since the aborted tasks may still be unwinding on the workers when the set's
        // destructor returns.
        EXPECT_TRUE(co_await until([&] { return aborted->load() == 4; }));
        // Only this task is left.
        EXPECT_TRUE(co_await until([&] { return handle.live_tasks() == 1; }));
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace korvane::platform::runtime
