// How a select ends a branch that waits in one of the runtime's primitives:
// decided by another branch, the loser's frames are destroyed without an
// exception thrown through them and its wait leaves the primitive as if it
// never waited; cancelled by the select's caller, or outside any select, the
// wait still ends with `operation_aborted`.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::atomic<int> thrown{0};

}  // namespace

// Counts every exception thrown in this program, then throws it as usual.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type,
                                         void (*destroy)(void*)) {  // NOLINT(bugprone-reserved-identifier)
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const auto real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    thrown.fetch_add(1, std::memory_order_relaxed);
    real(object, type, destroy);
    __builtin_unreachable();
}

namespace korvane::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

// Every primitive a branch can wait in, each set up so that its wait parks.
struct Waits {
    std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> empty = mpsc::channel<int>(2);
    std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> full = mpsc::channel<int>(1);
    Notify notify;
    Semaphore semaphore{0};
    std::pair<watch::Sender<int>, watch::Receiver<int>> watched = watch::channel<int>(0);
    std::shared_ptr<ManualClock> clock = ManualClock::create();

    Waits() { EXPECT_TRUE(full.first.try_send(1)); }
};

Task<void> receive_one(mpsc::Receiver<int>& rx) {
    (void)co_await rx.receive();
}
Task<void> send_one(mpsc::Sender<int>& tx) {
    (void)co_await tx.send(2);
}
Task<void> notified(Notify notify) {
    co_await notify.notified();
}
Task<void> acquire_one(Semaphore& semaphore) {
    (void)co_await semaphore.acquire();
}
Task<void> changed(watch::Receiver<int>& rx) {
    (void)co_await rx.changed();
}
Task<void> sleep_on(std::shared_ptr<Clock> clock) {
    co_await clock->sleep(1h);
}
Task<void> first_of_notify_or_alarm(Notify notify, std::shared_ptr<ManualClock> clock) {
    (void)co_await first_of(notify.notified_source(), clock->alarm_source(clock->now() + 1h));
}

struct WaitCase {
    std::string name;
    std::function<Task<void>(Waits&)> wait;
    // Checks that the ended wait left nothing behind in its primitive.
    std::function<void(Waits&)> left_clean;
};

std::vector<WaitCase> wait_cases() {
    return {
        {"channel receive", [](Waits& w) { return receive_one(w.empty.second); },
         [](Waits& w) {
             EXPECT_TRUE(w.empty.first.try_send(5));
             EXPECT_EQ(w.empty.second.try_receive().value(), 5);
         }},
        {"bounded send", [](Waits& w) { return send_one(w.full.first); },
         [](Waits& w) {
             EXPECT_EQ(w.full.second.try_receive().value(), 1);
             // A sender still queued for the slot would make this fail.
             EXPECT_TRUE(w.full.first.try_reserve());
         }},
        {"notify", [](Waits& w) { return notified(w.notify); }, [](Waits&) {}},
        {"semaphore", [](Waits& w) { return acquire_one(w.semaphore); },
         [](Waits& w) {
             w.semaphore.add_permits(1);
             EXPECT_TRUE(w.semaphore.try_acquire());
         }},
        {"watch", [](Waits& w) { return changed(w.watched.second); },
         [](Waits& w) {
             EXPECT_TRUE(w.watched.first.send(1));
             EXPECT_EQ(w.watched.second.has_changed().value_or(false), true);
         }},
        {"manual clock sleep", [](Waits& w) { return sleep_on(w.clock); },
         [](Waits& w) { EXPECT_EQ(w.clock->sleepers(), 0u); }},
        {"system clock sleep", [](Waits&) { return sleep_on(system_clock()); }, [](Waits&) {}},
        {"first of a notify and an alarm", [](Waits& w) { return first_of_notify_or_alarm(w.notify, w.clock); },
         [](Waits& w) {
             EXPECT_EQ(w.clock->sleepers(), 0u);
             w.notify.notify_one();
             EXPECT_TRUE(w.notify.try_notified());
         }},
    };
}

// Sets its flag when the frame that holds it goes.
struct FrameGone {
    explicit FrameGone(std::shared_ptr<bool> flag) : gone(std::move(flag)) {}
    FrameGone(FrameGone&& other) noexcept : gone(std::move(other.gone)) {}
    ~FrameGone() {
        if (gone) *gone = true;
    }
    std::shared_ptr<bool> gone;
};

struct LoserTrace {
    std::shared_ptr<bool> waiting = std::make_shared<bool>(false);
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    std::shared_ptr<int> caught = std::make_shared<int>(0);
};

// `trace` outlives the task.
Task<void> lose([[maybe_unused]] FrameGone sentinel, const LoserTrace& trace, Task<void> wait) {
    *trace.waiting = true;
    try {
        co_await std::move(wait);
    } catch (...) {
        ++*trace.caught;
        throw;
    }
}

Task<void> wake_when(std::shared_ptr<bool> waiting, Notify wake) {
    auto parked = until([waiting] { return *waiting; });
    const bool reached = co_await std::move(parked);
    EXPECT_TRUE(reached);
    wake.notify_one();
}

Task<void> select_until_woken(Notify wake, Task<void> loser) {
    auto winner = notified(wake);
    const auto result = co_await select(std::move(winner), std::move(loser));
    EXPECT_EQ(result.index(), 0u);
}

TEST(SelectLoser, ParkedInAPrimitiveEndsWithoutAThrowAndLeavesThePrimitiveClean) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        run([&c]() -> Task<void> {
            Waits waits;
            LoserTrace trace;
            Notify wake;
            auto waker = spawn(wake_when(trace.waiting, wake));
            auto loser = lose(FrameGone(trace.gone), trace, c.wait(waits));
            const int before = thrown.load();
            auto decided = select_until_woken(wake, std::move(loser));
            co_await std::move(decided);
            EXPECT_EQ(thrown.load() - before, 0);
            EXPECT_TRUE(*trace.waiting);
            EXPECT_TRUE(*trace.gone);
            // Ended like a dropped frame: no catch block of the loser ran.
            EXPECT_EQ(*trace.caught, 0);
            (void)co_await waker.join();
            c.left_clean(waits);
        });
    }
}

// Not a loser: the caller of the select is cancelled, or the wait is no
// branch of a select. Either way the wait throws `operation_aborted`, which
// its task can catch.
TEST(SelectLoser, CancelledCallerOrPlainWaitStillEndsWithOperationAborted) {
    for (const bool in_select : {true, false}) {
        for (const WaitCase& c : wait_cases()) {
            SCOPED_TRACE(c.name + (in_select ? " in a select" : " alone"));
            run([&c, in_select]() -> Task<void> {
                Waits waits;
                LoserTrace trace;
                const Notify never;
                auto waiting = lose(FrameGone(trace.gone), trace, c.wait(waits));
                auto task =
                    in_select ? spawn(select_until_woken(never, std::move(waiting))) : spawn(std::move(waiting));
                auto parked = until([&trace] { return *trace.waiting; });
                const bool reached = co_await std::move(parked);
                EXPECT_TRUE(reached);
                task.abort();
                const auto joined = co_await task.join();
                EXPECT_FALSE(joined);
                if (!joined) {
                    EXPECT_TRUE(joined.error().is_cancelled());
                }
                EXPECT_EQ(*trace.caught, 1);
                EXPECT_TRUE(*trace.gone);
                c.left_clean(waits);
            });
        }
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
