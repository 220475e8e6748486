// The first of several wait sources: each primitive's source fires and
// leaves nothing parked behind, the earliest ready source wins, and a
// source that was woken but lost leaves its wake-up in place; a permit or
// slot it took goes back to the semaphore and to whoever waits there next.
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/runtime/watch.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

// Members are initialised in the order they are declared, so broadcast must come before
// subscription, full before filled, and clock before manual_deadline. A wait holds references into
// this object, so the object has to outlive the spawned wait; the test below joins that wait
// before its Sources goes away.
struct Sources {
    Notify never;
    CancellationToken token;
    Notify notify;
    Notify broadcast;
    // Taken out at construction, before the case fires anything, so a notify_waiters that comes
    // ahead of the wait still counts for this subscription. Subscribing inside the wait would miss
    // it in the ready-before run.
    Notify::Subscription subscription = broadcast.subscribe();
    std::pair<watch::Sender<int>, watch::Receiver<int>> watched = watch::channel<int>(0);
    std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> queue = mpsc::channel<int>(4);
    Semaphore semaphore{0};
    std::optional<std::expected<SemaphorePermit, AcquireError>> permit;
    // A channel of one slot, already full.
    std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> full = mpsc::channel<int>(1);
    // The 1 takes the single slot, so reserve_source has to wait until that item is received or
    // the channel closes.
    bool filled = full.first.try_send(1).has_value();
    mpsc::Sender<int>::Reserved slot;
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    // Fixed here rather than inside the wait: after advance(1s) the clock stands exactly at this
    // instant, so an alarm asked for later is already due. A deadline worked out in the wait would
    // lie another second ahead and the ready-before run would hang.
    Instant manual_deadline = clock->now() + 1s;
    // Real time, since nothing in the test can move the system clock; a run of that case lasts
    // about 20 ms.
    Instant system_deadline = std::chrono::steady_clock::now() + 20ms;
    TaskSet<int> tasks;
    std::pair<oneshot::Sender<int>, oneshot::Receiver<int>> reply = oneshot::channel<int>();
};

Task<int> seven() {
    co_return 7;
}

// One row of the table. The test calls wait and fire in either order, then left_clean once the
// wait has been joined. The quiet source is the first argument in each row, so a correct wait
// gives index 1.
struct SourceCase {
    std::string name;
    // Waits on a source that never fires, then this case's source.
    std::function<Task<std::size_t>(Sources&)> wait;
    std::function<void(Sources&)> fire;
    std::function<void(Sources&)> left_clean;
};

// Reads the clock after the call that makes it, so its alarm lies a second past whatever time it
// finds. If the clock were advanced beforehand, the alarm would still be a second off, which is
// why the test skips the ready-before run for this case.
Task<bool> alarm_of(std::shared_ptr<ManualClock> clock) {
    co_return co_await clock->alarm_until(clock->now() + 1s);
}

std::vector<SourceCase> source_cases() {
    // For rows with no state of their own to look at; the test's check on the quiet source still
    // runs for them.
    const auto nothing = [](Sources&) {};
    return {
        {"cancellation token",
         [](Sources& s) { return first_of(s.never.notified_source(), s.token.cancelled_source()); },
         [](Sources& s) { s.token.cancel(); }, nothing},
        {"notify", [](Sources& s) { return first_of(s.never.notified_source(), s.notify.notified_source()); },
         [](Sources& s) { s.notify.notify_one(); },
         // The one wake-up was taken, not left behind as well.
         [](Sources& s) { EXPECT_FALSE(s.notify.try_notified()); }},
        {"subscription", [](Sources& s) { return first_of(s.never.notified_source(), s.subscription.source()); },
         [](Sources& s) { s.broadcast.notify_waiters(); }, nothing},
        {"watch change",
         [](Sources& s) { return first_of(s.never.notified_source(), s.watched.second.change_source()); },
         [](Sources& s) { EXPECT_TRUE(s.watched.first.send(1)); },
         // The source marks nothing seen.
         [](Sources& s) { EXPECT_EQ(s.watched.second.has_changed().value_or(false), true); }},
        {"watch sender gone",
         [](Sources& s) { return first_of(s.never.notified_source(), s.watched.second.change_source()); },
         [](Sources& s) { s.watched.first = watch::channel<int>(0).first; }, nothing},
        {"channel item", [](Sources& s) { return first_of(s.never.notified_source(), s.queue.second.ready_source()); },
         [](Sources& s) { EXPECT_TRUE(s.queue.first.try_send(7)); },
         // The item stays for the receiver to take.
         [](Sources& s) { EXPECT_EQ(s.queue.second.try_receive().value_or(0), 7); }},
        {"one-shot value",
         [](Sources& s) { return first_of(s.never.notified_source(), s.reply.second.ready_source()); },
         [](Sources& s) { EXPECT_TRUE(std::move(s.reply.first).send(9)); },
         [](Sources& s) { EXPECT_EQ(s.reply.second.try_receive().value_or(0), 9); }},
        {"one-shot sender gone",
         [](Sources& s) { return first_of(s.never.notified_source(), s.reply.second.ready_source()); },
         [](Sources& s) { s.reply.first = oneshot::channel<int>().first; },
         [](Sources& s) { EXPECT_EQ(s.reply.second.try_receive().error(), TryRecvError::closed); }},
        {"task set outcome", [](Sources& s) { return first_of(s.never.notified_source(), s.tasks.ready_source()); },
         [](Sources& s) { s.tasks.spawn(seven()); },
         // The outcome stays for the set's owner to collect.
         [](Sources& s) {
             // The outcome has two layers: the optional is empty when no task has ended, and the
             // JoinResult inside it holds an error when the task failed. Either one turns into 0
             // below and fails the comparison with 7.
             const std::optional<JoinResult<int>> outcome = s.tasks.try_join_next();
             EXPECT_EQ(outcome && *outcome ? **outcome : 0, 7);
         }},
        {"present beside an absent source",
         [](Sources& s) {
             // The empty optional needs a source type, borrowed here from a real source by
             // decltype. An absent source still takes up its place in the arguments, so the
             // present one reports index 1 and not 0.
             return first_of(optional_source(std::optional<decltype(s.never.notified_source())>()),
                             optional_source(std::optional(s.notify.notified_source())));
         },
         [](Sources& s) { s.notify.notify_one(); }, nothing},
        {"semaphore permits",
         [](Sources& s) { return first_of(s.never.notified_source(), s.semaphore.permit_source(&s.permit, 2)); },
         [](Sources& s) { s.semaphore.add_permits(2); },
         // The winner holds both permits; dropping them returns them.
         [](Sources& s) {
             // The outer optional is filled when the permit source wins, and the expected inside
             // it holds either the permits or an error. Both are checked before the dereferences
             // that follow.
             ASSERT_TRUE(s.permit && *s.permit);
             EXPECT_EQ((*s.permit)->count(), 2u);
             // Two permits were added and two were asked for, so 2 - 2 = 0 stay free until the
             // reset below brings the count back to 2.
             EXPECT_EQ(s.semaphore.available_permits(), 0u);
             EXPECT_EQ(s.semaphore.waiting(), 0u);
             s.permit.reset();
             EXPECT_EQ(s.semaphore.available_permits(), 2u);
         }},
        {"semaphore closed",
         [](Sources& s) { return first_of(s.never.notified_source(), s.semaphore.permit_source(&s.permit)); },
         [](Sources& s) { s.semaphore.close(); },
         [](Sources& s) {
             ASSERT_TRUE(s.permit);
             // Closing fires the source too: the wait ends with an error in place of a permit,
             // rather than staying parked for permits that cannot come.
             ASSERT_FALSE(*s.permit);
             EXPECT_EQ(s.permit->error(), AcquireError::closed);
         }},
        {"channel slot",
         [](Sources& s) { return first_of(s.never.notified_source(), s.full.first.reserve_source(&s.slot)); },
         [](Sources& s) { EXPECT_EQ(s.full.second.try_receive().value_or(0), 1); },
         // The slot is the sender's: its item arrives.
         [](Sources& s) {
             ASSERT_TRUE(s.slot && *s.slot);
             // Firing took the 1 out and so freed the single slot, which the source then reserved.
             // Sending through the reservation puts the 2 in that slot.
             EXPECT_TRUE(std::move(**s.slot).send(2));
             EXPECT_EQ(s.full.second.try_receive().value_or(0), 2);
         }},
        {"channel receiver gone",
         [](Sources& s) { return first_of(s.never.notified_source(), s.full.first.reserve_source(&s.slot)); },
         [](Sources& s) { s.full.second.close(); },
         [](Sources& s) {
             // The source did fire, so the outer layer is set, but the closed channel had no slot
             // to give and the inner layer is false.
             ASSERT_TRUE(s.slot);
             EXPECT_FALSE(*s.slot);
         }},
        {"behind one type",
         [](Sources& s) { return first_of(s.never.notified_source(), any_source(s.notify.notified_source())); },
         [](Sources& s) { s.notify.notify_one(); }, [](Sources& s) { EXPECT_FALSE(s.notify.try_notified()); }},
        {"manual clock alarm",
         [](Sources& s) { return first_of(s.never.notified_source(), s.clock->alarm_source(s.manual_deadline)); },
         [](Sources& s) { s.clock->advance(1s); }, [](Sources& s) { EXPECT_EQ(s.clock->sleepers(), 0u); }},
        {"system clock alarm",
         [](Sources& s) {
             // Nothing fires this one: the deadline passes by itself, so the parked and the
             // ready-before runs go the same way.
             return first_of(s.never.notified_source(), system_clock()->alarm_source(s.system_deadline));
         },
         nothing, nothing},
        {"task", [](Sources& s) { return first_of(s.never.notified_source(), task_source(alarm_of(s.clock))); },
         [](Sources& s) { s.clock->advance(1s); }, [](Sources& s) { EXPECT_EQ(s.clock->sleepers(), 0u); }},
    };
}

// Runs each row twice with fresh Sources: once firing after the wait has parked, which tests the
// wake-up path, and once firing before the wait begins, which tests the check for a source that is
// already ready.
TEST(FirstOf, EachSourceFiresWhenParkedOrReadyAndLeavesNothingParked) {
    for (const SourceCase& c : source_cases()) {
        for (const bool ready_before : {false, true}) {
            SCOPED_TRACE(c.name + (ready_before ? ", ready before the wait" : ", parked"));
            // Matches the row by its name, so renaming the task row in the table without changing
            // this line would bring back a run that cannot end.
            if (ready_before && c.name == "task") continue;  // a task only ever completes later
            run([&c, ready_before]() -> Task<void> {
                Sources sources;
                if (ready_before) c.fire(sources);
                auto waiting = spawn(c.wait(sources));
                // The spawned wait runs to its park.
                co_await yield_now();
                // A second turn leaves room for work the wait itself starts, such as the coroutine
                // in the task row. Were alarm_of to read the clock only after the advance, its
                // alarm would lie a second too late and the join would hang.
                co_await yield_now();
                if (!ready_before) c.fire(sources);
                const JoinResult<std::size_t> woke = co_await waiting.join();
                // 99 is no valid index, so a wait that was cancelled or threw shows up as a
                // mismatch and cannot pass for a real winner.
                EXPECT_EQ(woke.value_or(99), 1u);
                c.left_clean(sources);
                // The source that never fired left nothing either: a wake-up
                // now is stored for the next wait, not taken by a stale node.
                sources.never.notify_one();
                EXPECT_TRUE(sources.never.try_notified());
            });
        }
    }
}

// Ends only when the test advances the manual clock by a second, so the test decides whether this
// task wins or is still asleep when it loses.
Task<int> answer_after(std::shared_ptr<ManualClock> clock) {
    co_await clock->sleep(1s);
    co_return 42;
}

// An empty set has no outcome to wait for: its source stays quiet rather
// than waking its waiter over and over.
TEST(FirstOf, AnEmptyTaskSetNeverFires) {
    run([]() -> Task<void> {
        TaskSet<int> tasks;
        Notify notify;
        auto waiting = spawn(first_of(tasks.ready_source(), notify.notified_source()));
        co_await yield_now();
        co_await yield_now();
        // Index 1 below shows that the set's source, which comes first in the arguments, was still
        // quiet after two turns; had it fired, the wait would have ended with 0.
        notify.notify_one();
        EXPECT_EQ((co_await waiting.join()).value_or(99), 1u);
    });
}

TEST(FirstOf, AWinningTaskLeavesItsValueAndALosingOneIsEnded) {
    run([]() -> Task<void> {
        const std::shared_ptr<ManualClock> clock = ManualClock::create();
        Notify notify;
        std::optional<int> answer;
        auto waiting = spawn(first_of(notify.notified_source(), task_source(answer_after(clock), &answer)));
        co_await yield_now();
        co_await yield_now();
        // Two turns have let the task start its sleep, so this advance reaches the sleep's
        // deadline. Done earlier, the sleep would count its second from the later time.
        clock->advance(1s);
        EXPECT_EQ((co_await waiting.join()).value_or(99), 1u);
        EXPECT_EQ(answer, 42);

        std::optional<int> lost;
        // The same clock is used again but not advanced from here on, so this sleep cannot end by
        // itself and only being ended with the lost wait can remove it.
        auto losing = spawn(first_of(notify.notified_source(), task_source(answer_after(clock), &lost)));
        co_await yield_now();
        co_await yield_now();
        EXPECT_EQ(clock->sleepers(), 1u);
        notify.notify_one();
        EXPECT_EQ((co_await losing.join()).value_or(99), 0u);
        // Gives the ended task a turn to unwind, since its sleep leaves the clock's count when its
        // frame goes.
        co_await yield_now();
        EXPECT_EQ(clock->sleepers(), 0u) << "the losing task still sleeps";
        EXPECT_FALSE(lost);
    });
}

// Earliest means first in the arguments, not first in time: second is notified ahead of first in
// both runs, yet index 0 has to win.
TEST(FirstOf, EarliestFiredSourceWinsAndALoserLeavesItsWakeUpInPlace) {
    for (const bool parked_first : {false, true}) {
        SCOPED_TRACE(parked_first ? "both woken in one turn while parked" : "both ready before the wait");
        run([parked_first]() -> Task<void> {
            Notify first, second;
            if (!parked_first) {
                second.notify_one();
                first.notify_one();
            }
            auto waiting = spawn(first_of(first.notified_source(), second.notified_source()));
            co_await yield_now();
            if (parked_first) {
                // Fired in reverse order before the waiter runs again.
                second.notify_one();
                first.notify_one();
            }
            const JoinResult<std::size_t> woke = co_await waiting.join();
            EXPECT_EQ(woke.value_or(99), 0u);
            // The winner used up its wake-up, while the loser's must still be stored for the next
            // wait. A wait that took both would fail on the next line.
            EXPECT_FALSE(first.try_notified());
            EXPECT_TRUE(second.try_notified()) << "the losing source dropped its wake-up";
        });
    }
}

TEST(FirstOf, ACancelledWaitEndsWithOperationAbortedAndHandsBackWhatFired) {
    run([]() -> Task<void> {
        Notify notify;
        const std::shared_ptr<ManualClock> clock = ManualClock::create();
        // An hour on a clock that is not advanced here, so neither source can fire and the abort
        // is what ends the wait.
        auto waiting = spawn(first_of(notify.notified_source(), clock->alarm_source(clock->now() + 1h)));
        // The sleeper count shows that the wait has really parked. Aborting sooner could cancel it
        // before it had registered with either source, and the clean-up checks would prove
        // nothing.
        auto parked = until([&clock] { return clock->sleepers() == 1; });
        EXPECT_TRUE(co_await std::move(parked));
        waiting.abort();
        const JoinResult<std::size_t> woke = co_await waiting.join();
        EXPECT_FALSE(woke);
        if (!woke) {
            EXPECT_TRUE(woke.error().is_cancelled());
        }
        EXPECT_EQ(clock->sleepers(), 0u);
        // A node left behind in the notify would swallow this wake-up, and the check below would
        // find nothing stored.
        notify.notify_one();
        EXPECT_TRUE(notify.try_notified());
    });
}

// A permit source that fired but lost hands its permits on, in the
// semaphore's order: to the acquire queued behind it, or back to the count.
TEST(FirstOf, ALosingPermitSourceGivesItsPermitsToTheNextInLine) {
    for (const bool someone_behind : {false, true}) {
        SCOPED_TRACE(someone_behind ? "an acquire waits behind it" : "nobody waits behind it");
        run([someone_behind]() -> Task<void> {
            Notify first;
            Semaphore semaphore(0);
            std::optional<std::expected<SemaphorePermit, AcquireError>> permit;
            auto waiting = spawn(first_of(first.notified_source(), semaphore.permit_source(&permit)));
            // Lets the permit source queue up first, so the acquire spawned next stands behind it.
            co_await yield_now();
            std::optional<JoinHandle<std::size_t>> behind;
            if (someone_behind) {
                // The semaphore is passed as a parameter because the lambda object is gone before
                // the task runs. The copy shares its state with the original, as the waiting count
                // below shows.
                behind.emplace(spawn([](Semaphore s) -> Task<std::size_t> {
                    auto got = co_await s.acquire();
                    co_return got ? got->count() : 0;
                }(semaphore)));
                co_await yield_now();
            }
            EXPECT_EQ(semaphore.waiting(), someone_behind ? 2u : 1u);
            // Both fire before the waiter runs again: the earlier argument wins.
            semaphore.add_permits(1);
            // By now the added permit may already be set aside for the permit source. The notify
            // wins as the first argument, so that permit has to be given up again.
            first.notify_one();
            EXPECT_EQ((co_await waiting.join()).value_or(99), 0u);
            EXPECT_FALSE(permit) << "the loser's permits went to the caller";
            if (someone_behind) {
                EXPECT_EQ((co_await behind->join()).value_or(0), 1u) << "the acquire behind never got the permit";
                // The acquire behind got the permit, and its task has ended and dropped it, so the
                // count is back at 1 in this branch too.
                EXPECT_EQ(semaphore.available_permits(), 1u);
            } else {
                EXPECT_EQ(semaphore.available_permits(), 1u) << "the permit was not given back";
            }
            EXPECT_EQ(semaphore.waiting(), 0u);
        });
    }
}

// A permit source at the head of the line holds back smaller requests
// behind it, as an acquire does; once it is gone (it lost, or its task was
// cancelled) they are served from what is free.
TEST(FirstOf, APermitSourceThatLeavesTheHeadLetsTheWaitersBehindIt) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "its task cancelled" : "another source won");
        run([cancelled]() -> Task<void> {
            Notify other;
            Semaphore semaphore(1);
            std::optional<std::expected<SemaphorePermit, AcquireError>> permit;
            // Asks for 2 while 1 is free, so it waits at the head of the line. The request for 1
            // behind it would fit but must not overtake it, or large requests could be passed over
            // for ever.
            auto waiting = spawn(first_of(other.notified_source(), semaphore.permit_source(&permit, 2)));
            co_await yield_now();
            auto behind = spawn([](Semaphore s) -> Task<std::size_t> {
                auto got = co_await s.acquire();
                co_return got ? got->count() : 0;
            }(semaphore));
            co_await yield_now();
            EXPECT_FALSE(behind.is_finished()) << "the smaller request went ahead of the head";
            if (cancelled)
                waiting.abort();
            else
                other.notify_one();
            const JoinResult<std::size_t> woke = co_await waiting.join();
            if (cancelled) {
                EXPECT_FALSE(woke);
            } else {
                EXPECT_EQ(woke.value_or(99), 0u);
            }
            // Nobody adds a permit here: the one that was free from the start serves this request
            // as soon as the head is gone, and it is free again once the task ends.
            EXPECT_EQ((co_await behind.join()).value_or(0), 1u);
            EXPECT_FALSE(permit);
            EXPECT_EQ(semaphore.waiting(), 0u);
            EXPECT_EQ(semaphore.available_permits(), 1u);
        });
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
