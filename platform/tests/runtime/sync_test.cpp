/*
 * Checks Notify, Semaphore, AsyncRwLock and CancellationToken from inside coroutines. Most tests
 * hand a body to `run`, spawn helper coroutines that block on one primitive, and call `yield_now`
 * so those tasks reach their wait points before the body acts. `is_finished` then tells who is
 * still blocked, and `join` waits for the end and gives the outcome. The yields matter because
 * `run` uses a current-thread runtime, where a spawned task makes no progress until the body
 * suspends. The last token test uses a multi-thread runtime and a plain thread instead.
 */
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::platform::runtime {
namespace {

using testing::run;
using testing::until;

// Takes its Notify by value, so the coroutine frame holds a handle of its own; the tests rely on
// such a copy sharing permits and waiters with the original.
Task<void> wait_notified(Notify n) {
    co_await n.notified();
}

TEST(Notify, OneStoredPermitCoversAWakeBeforeTheWait) {
    run([]() -> Task<void> {
        Notify n;
        n.notify_one();
        n.notify_one();  // permits do not add up
        // Uses up the single permit left by the two calls above. Had they stored 2, the task
        // spawned next would finish at once.
        co_await n.notified();
        auto second = spawn(wait_notified(n));
        co_await yield_now();
        EXPECT_FALSE(second.is_finished());
        n.notify_one();
        EXPECT_TRUE(co_await second.join());
    });
}

TEST(Notify, NotifyWaitersWakesOnlyThoseWaitingNow) {
    run([]() -> Task<void> {
        Notify n;
        std::vector<JoinHandle<void>> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(spawn(wait_notified(n)));
        co_await yield_now();
        n.notify_waiters();
        for (auto& w : waiting)
            EXPECT_TRUE(co_await w.join());
        // Nothing was stored for a later waiter.
        auto later = spawn(wait_notified(n));
        co_await yield_now();
        EXPECT_FALSE(later.is_finished());
        later.abort();
    });
}

TEST(Notify, ACancelledWaiterPassesItsWakeOn) {
    run([]() -> Task<void> {
        Notify n;
        auto first = spawn(wait_notified(n));
        auto second = spawn(wait_notified(n));
        // Queues `first` ahead of `second`, so that the single wake below goes to the task being
        // aborted.
        co_await yield_now();
        first.abort();   // `first` is told to stop ...
        n.notify_one();  // ... and is handed the wake-up before it gets to run
        EXPECT_TRUE((co_await first.join()).error().is_cancelled());
        // Just one wake was sent, so `second` can end only if the cancelled `first` gives it up.
        // If the wake were lost, this join would never return.
        EXPECT_TRUE(co_await second.join());
    });
}

TEST(Notify, TryNotifiedTakesOnlyAStoredPermit) {
    run([]() -> Task<void> {
        Notify n;
        EXPECT_FALSE(n.try_notified());
        n.notify_one();
        EXPECT_TRUE(n.try_notified());
        EXPECT_FALSE(n.try_notified()) << "the permit was taken once";
        // A wave for those waiting stores nothing to take.
        n.notify_waiters();
        EXPECT_FALSE(n.try_notified());
        // A permit taken without waiting is gone for a waiter too.
        n.notify_one();
        EXPECT_TRUE(n.try_notified());
        auto waiter = spawn(wait_notified(n));
        co_await yield_now();
        EXPECT_FALSE(waiter.is_finished());
        n.notify_one();
        EXPECT_TRUE(co_await waiter.join());
    });
}

Task<void> wait_subscribed(Notify::Subscription s) {
    co_await s.wait();
}

TEST(Notify, ASubscriptionSeesAWakeBetweenItAndItsWait) {
    run([]() -> Task<void> {
        Notify n;
        // A subscription counts waves from the moment it is made. `before` predates the first
        // notify_waiters and `after` does not, so `after` needs the second wave.
        auto before = n.subscribe();
        n.notify_waiters();
        auto after = n.subscribe();
        co_await before.wait();  // the wake came before the wait began
        auto late = spawn(wait_subscribed(after));
        co_await yield_now();
        EXPECT_FALSE(late.is_finished());
        n.notify_waiters();
        EXPECT_TRUE(co_await late.join());
    });
}

// Returns the number of permits obtained, or 0 if the acquire failed, and logs `id` when served.
// The permit lives in the coroutine frame, so its permits go back to the semaphore when the task
// ends.
Task<std::size_t> acquire_n(Semaphore s, std::size_t n, std::shared_ptr<std::vector<int>> order, int id) {
    auto permit = co_await s.acquire(n);
    if (!permit) co_return 0;
    order->push_back(id);
    co_return permit->count();
}

TEST(Semaphore, WaitersAreServedFirstComeFirstServed) {
    run([]() -> Task<void> {
        Semaphore s(2);
        auto held = s.try_acquire(2);
        EXPECT_TRUE(held);
        auto order = std::make_shared<std::vector<int>>();
        auto big = spawn(acquire_n(s, 2, order, 1));
        co_await yield_now();
        auto small = spawn(acquire_n(s, 1, order, 2));
        co_await yield_now();
        EXPECT_EQ(s.waiting(), 2u);
        // One permit back: the small waiter may not pass the big one ahead of it.
        held->forget();
        // `forget` gave up the held permit without returning its 2 permits, so the count starts
        // from 0 here. This adds 1, enough for `small` but not for `big`.
        s.add_permits(1);
        co_await yield_now();
        EXPECT_FALSE(small.is_finished());
        s.add_permits(1);
        EXPECT_TRUE(co_await big.join());
        EXPECT_TRUE(co_await small.join());
        EXPECT_EQ(*order, (std::vector<int>{1, 2}));
        // `big` takes 2 and returns them, then `small` takes 1 and returns it, which leaves the 2
        // permits added above.
        EXPECT_EQ(s.available_permits(), 2u);
        EXPECT_EQ(s.waiting(), 0u);
    });
}

TEST(Semaphore, CancellingTheHeadWaiterLetsTheNextOneThrough) {
    run([]() -> Task<void> {
        Semaphore s(1);
        auto order = std::make_shared<std::vector<int>>();
        auto big = spawn(acquire_n(s, 2, order, 1));
        co_await yield_now();
        auto small = spawn(acquire_n(s, 1, order, 2));
        co_await yield_now();
        // One permit is free and `small` asks for one, yet it stays queued behind `big`, which
        // asks for 2.
        EXPECT_FALSE(small.is_finished());
        big.abort();
        // No permit is added after the abort, so removing `big` from the queue must itself let
        // `small` be served.
        EXPECT_EQ((co_await small.join()).value(), 1u);
        EXPECT_EQ(*order, std::vector<int>{2});
    });
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
    run([]() -> Task<void> {
        Semaphore s(0);
        auto order = std::make_shared<std::vector<int>>();
        auto waiter = spawn(acquire_n(s, 1, order, 1));
        co_await yield_now();
        s.close();
        // The 0 comes from acquire_n's failure branch: the waiter was woken with an error and
        // ended normally, not by cancellation.
        EXPECT_EQ((co_await waiter.join()).value(), 0u);
        EXPECT_EQ((co_await s.acquire()).error(), AcquireError::closed);
        EXPECT_EQ(s.try_acquire().error(), TryAcquireError::closed);
        EXPECT_EQ(message(TryAcquireError::no_permits), "no permits available");
    });
}

// Borrows the lock by reference, so the lock must outlive the task; the test joins its tasks
// before the lock goes out of scope.
Task<int> read_value(const AsyncRwLock<int>& lock, std::shared_ptr<std::vector<int>> order) {
    auto guard = co_await lock.read();
    order->push_back(*guard);
    co_return *guard;
}

// Logs the value negated, so one vector tells writes from reads: writing 7 and then reading it
// gives -7, 7.
Task<void> write_value(AsyncRwLock<int>& lock, int value, std::shared_ptr<std::vector<int>> order) {
    auto guard = co_await lock.write();
    *guard = value;
    order->push_back(-value);
}

// Readers share the lock; a writer waits for them, and a reader that comes
// after a waiting writer waits behind it.
TEST(AsyncRwLock, ReadersShareAndAWaitingWriterGoesFirst) {
    run([]() -> Task<void> {
        AsyncRwLock<int> lock(std::in_place, 1);
        auto order = std::make_shared<std::vector<int>>();
        auto first = co_await lock.read();
        // Acquired while `first` is still held; if readers excluded each other, the body would
        // wait here forever.
        auto second = co_await lock.read();
        EXPECT_EQ(*first + *second, 2);
        auto writer = spawn(write_value(lock, 7, order));
        co_await yield_now();
        auto late_reader = spawn(read_value(lock, order));
        co_await yield_now();
        EXPECT_FALSE(writer.is_finished());
        EXPECT_FALSE(late_reader.is_finished());
        { auto released = std::move(first); }
        // Moving `first` into a block-scoped local released it at the closing brace. `second`
        // still holds the lock, so the writer must remain blocked after this yield.
        co_await yield_now();
        EXPECT_FALSE(writer.is_finished());
        { auto released = std::move(second); }
        EXPECT_TRUE(co_await writer.join());
        EXPECT_EQ((co_await late_reader.join()).value(), 7);
        EXPECT_EQ(*order, (std::vector<int>{-7, 7}));
    });
}

Task<void> wait_cancelled(CancellationToken t) {
    co_await t.cancelled();
}

TEST(CancellationToken, ParentsCancelChildrenNeverTheReverse) {
    run([]() -> Task<void> {
        CancellationToken root;
        auto child = root.child_token();
        auto grandchild = child.child_token();
        auto sibling = root.child_token();
        auto waiter = spawn(wait_cancelled(grandchild));
        co_await yield_now();
        // Cancels the middle of the tree: `grandchild` below it must follow, while `root` above
        // and `sibling` beside it must not.
        child.cancel();
        EXPECT_TRUE(co_await waiter.join());
        EXPECT_TRUE(grandchild.is_cancelled());
        EXPECT_FALSE(root.is_cancelled());
        EXPECT_FALSE(sibling.is_cancelled());
        root.cancel();
        EXPECT_TRUE(sibling.is_cancelled());
        // Made after the cancel: born cancelled, and waiting returns at once.
        auto late = root.child_token();
        EXPECT_TRUE(late.is_cancelled());
        co_await late.cancelled();
    });
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotAccumulate) {
    CancellationToken root;
    // Each discarded token is destroyed at the end of its statement, so 10000 children come and go
    // before `kept` is made. The cancel must still reach the one that is alive.
    for (int i = 0; i < 10000; ++i)
        (void)root.child_token();
    auto kept = root.child_token();
    root.cancel();
    EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, CancelFromAnotherThreadWakesAllWaiters) {
    Runtime rt(Runtime::multi_thread(4, "rt-test"));
    CancellationToken token;
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 16; ++i)
        waiters.push_back(rt.spawn(wait_cancelled(token)));
    // The lambda owns a copy of the token and cancels from a thread outside the runtime. Some
    // waiters may not have started waiting yet; they must then find the token already cancelled,
    // so the result is the same in either order.
    std::thread canceller([token] { token.cancel(); });
    canceller.join();
    for (auto& w : waiters) {
        auto r = rt.block_on(w.join());
        // Two layers are checked: `r` is the outcome of block_on, and the value inside it is the
        // join result, which holds a value only if the waiter ended without being cancelled.
        EXPECT_TRUE(r && r->has_value());
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
