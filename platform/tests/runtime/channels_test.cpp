/*
 * Exercises the bounded and unbounded mpsc channels, the single-value oneshot channel and the
 * watch channel, mostly from coroutines handed to `run`. The usual pattern is to spawn the side
 * that has to wait, call `yield_now` so that it parks, act on the other end from the test body,
 * and join the task for its result. An end is dropped by moving it into a local whose block closes
 * at once. Checks in coroutine bodies use the EXPECT macros, because a fatal ASSERT expands to a
 * plain `return`, which a coroutine cannot contain.
 */
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::platform::runtime {
namespace {

using testing::run;
using testing::until;

// The shared pointer sits in the coroutine's frame, so the receiver outlives a wait in progress,
// while a test can keep a handle of its own for use after the task is gone.
Task<std::optional<int>> receive_one(std::shared_ptr<mpsc::Receiver<int>> rx) {
    co_return co_await rx->receive();
}

TEST(BoundedChannel, WaitingSendTrySendAndReserveShareTheCapacity) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<std::string>(2);
        EXPECT_TRUE(co_await tx.send("a"));
        auto reserved = co_await tx.reserve();
        EXPECT_TRUE(reserved);
        // One queued item and one reserved slot make up the capacity of 2, so this fails although
        // only "a" is in the queue.
        auto full = tx.try_send("c");
        EXPECT_FALSE(full);
        EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::full);
        EXPECT_EQ(full.error().value, "c");
        EXPECT_EQ(full.error().message(), "no available capacity");

        // A waiting sender is released by a receive, in order behind the slot
        // that was reserved first.
        auto blocked = spawn(
            [](mpsc::Sender<std::string> tx) -> Task<bool> { co_return (co_await tx.send("d")).has_value(); }(tx));
        // Gives the sender its turn to reach the full channel; without it `is_finished` could be
        // false merely because the task had not started.
        co_await yield_now();
        EXPECT_FALSE(blocked.is_finished());
        // The permit already owns a slot, so this send needs no await. "b" is queued while "d"
        // still lacks a slot; "d" gets in only once "a" is received, hence the order a, b, d.
        std::move(*reserved).send("b");
        EXPECT_EQ(*co_await rx.receive(), "a");
        EXPECT_TRUE((co_await blocked.join()).value());
        EXPECT_EQ(*co_await rx.receive(), "b");
        EXPECT_EQ(*co_await rx.receive(), "d");
        EXPECT_EQ(rx.try_receive().error(), TryRecvError::empty);
    });
}

TEST(BoundedChannel, DroppedPermitReturnsItsSlot) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        {
            auto permit = co_await tx.reserve();
            // An unused permit counts against the capacity of 1 just as a queued item does; its
            // end at the closing brace gives the slot back without anything having been received.
            EXPECT_EQ(tx.free_slots(), 0u);
        }
        EXPECT_EQ(tx.free_slots(), 1u);
        EXPECT_TRUE(tx.try_send(5));
    });
}

TEST(BoundedChannel, TryReserveNeverWaitsAndNeverJumpsTheQueue) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        auto permit = tx.try_reserve();
        EXPECT_TRUE(permit);
        // A reservation carries no value, so its error holds a `std::monostate` where a send's
        // error holds the refused item.
        EXPECT_EQ(tx.try_reserve().error().kind, TrySendError<std::monostate>::Kind::full);

        // A sender waiting for the slot comes first: once the slot is back,
        // a non-waiting reservation still finds the channel full.
        auto waiting =
            spawn([](mpsc::Sender<int> tx) -> Task<bool> { co_return (co_await tx.send(2)).has_value(); }(tx));
        // The sender has to be parked before the permit is destroyed; otherwise the slot would be
        // open and the reservation below could succeed.
        co_await yield_now();
        { auto unused = std::move(*permit); }
        EXPECT_EQ(tx.try_reserve().error().kind, TrySendError<std::monostate>::Kind::full);
        EXPECT_TRUE((co_await waiting.join()).value());
        EXPECT_EQ(*co_await rx.receive(), 2);

        auto next = tx.try_reserve();
        EXPECT_TRUE(next);
        EXPECT_TRUE(std::move(*next).send(3));
        EXPECT_EQ(*co_await rx.receive(), 3);
        // The queue is empty and the slot free here, so the next failure can come only from the
        // close, not from a lack of room.
        rx.close();
        auto closed = tx.try_reserve();
        EXPECT_EQ(closed.error().kind, TrySendError<std::monostate>::Kind::closed);
        EXPECT_EQ(closed.error().message(), "channel closed");
    });
}

TEST(BoundedChannel, ClosingTheReceiverFailsWaitingSendersAndKeepsQueuedItems) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(1);
        EXPECT_TRUE(co_await tx.send(1));
        // Yields 0 if the send went through and the refused value otherwise, so a result of 2
        // shows that it failed and kept its item.
        auto waiting = spawn([](mpsc::Sender<int> tx) -> Task<int> {
            auto r = co_await tx.send(2);
            co_return r ? 0 : r.error().value;
        }(tx));
        co_await yield_now();
        rx.close();
        EXPECT_EQ((co_await waiting.join()).value(), 2);  // the value comes back
        // Item 1 still fills the only slot, so the channel is full and closed at once; closed is
        // the kind that must be reported.
        EXPECT_EQ(tx.try_send(3).error().kind, TrySendError<int>::Kind::closed);
        EXPECT_EQ(*co_await rx.receive(), 1);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
}

TEST(BoundedChannel, ReceiverSeesTheEndWhenTheLastSenderGoes) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
        auto pending = spawn(receive_one(shared_rx));
        co_await yield_now();
        {
            // The copy adds a sender, the move only transfers the first one. Once both locals end
            // and `tx` is moved from, no sender is left, and the pending receive ends with an
            // empty optional.
            auto second = tx;
            auto gone = std::move(tx);
        }
        EXPECT_EQ((co_await pending.join()).value(), std::nullopt);
    });
}

TEST(BoundedChannel, CancelledReceiveTakesNoItem) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::channel<int>(4);
        auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
        auto pending = spawn(receive_one(shared_rx));
        co_await yield_now();
        // Cancel and wake in the same turn: the item must stay queued.
        pending.abort();
        EXPECT_TRUE(tx.try_send(9));
        EXPECT_TRUE((co_await pending.join()).error().is_cancelled());
        EXPECT_EQ(shared_rx->try_receive().value(), 9);
    });
}

TEST(BoundedChannel, ManyProducersOnManyThreadsLoseNothing) {
    Runtime rt(Runtime::multi_thread(4, "rt-test"));
    auto [tx, rx] = mpsc::channel<int>(8);
    constexpr int producers = 8, per_producer = 500;
    for (int p = 0; p < producers; ++p) {
        // Producer p sends p * 500 to p * 500 + 499, so the eight ranges cover 0 to 3999 without
        // overlap.
        rt.spawn([](mpsc::Sender<int> tx, int base) -> Task<void> {
            for (int i = 0; i < per_producer; ++i)
                (void)co_await tx.send(base + i);
        }(tx, p * per_producer));
    }
    { auto drop = std::move(tx); }
    // The loop ends only when no sender is left: the copies go with their tasks, and the original
    // was dropped just above. Kept alive, it would leave `block_on` waiting forever.
    auto sum = rt.block_on([](mpsc::Receiver<int> rx) -> Task<long> {
        long total = 0;
        std::vector<int> last(producers, -1);
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            // Integer division recovers the producer: 1203 / 500 is 2. Starting `last` at -1 lets
            // producer 0's first item, 0, pass the order check.
            int p = *v / per_producer;
            EXPECT_GT(*v, last[p]);  // each producer's items stay in order
            last[p] = *v;
            total += *v;
        }
        co_return total;
    }(std::move(rx)));
    long n = producers * per_producer;
    // n is 4000, so the sum is 4000 * 3999 / 2 = 7998000. The rising order per producer already
    // rules out an item received twice.
    EXPECT_EQ(sum.value(), n * (n - 1) / 2);
}

TEST(UnboundedChannel, NeverWaitsAndHandsValuesBackWhenClosed) {
    run([]() -> Task<void> {
        auto [tx, rx] = mpsc::unbounded_channel<std::string>();
        for (int i = 0; i < 1000; ++i)
            EXPECT_TRUE(tx.send(std::to_string(i)));
        EXPECT_EQ(rx.size(), 1000u);
        EXPECT_EQ(*co_await rx.receive(), "0");
        rx.close();
        auto refused = tx.send("late");
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error().value, "late");
        EXPECT_EQ(refused.error().message(), "channel closed");
    });
}

// Items live in a ring that grows while it wraps around: the order holds
// across both.
TEST(UnboundedChannel, KeepsTheOrderWhileItsStorageWrapsAndGrows) {
    auto [tx, rx] = mpsc::unbounded_channel<std::string>();
    int sent = 0;
    int received = 0;
    // The first burst of 3 is cut back to 2 by one receive, the next makes 4, then 11, 3, 32 and
    // 6, each cut back to 2 again.
    for (const int burst : {3, 2, 9, 1, 30, 4}) {
        for (int i = 0; i < burst; ++i) {
            EXPECT_TRUE(tx.send(std::to_string(sent++)));
        }
        // Take all but two, so the next burst starts mid-ring.
        while (rx.size() > 2) {
            EXPECT_EQ(rx.try_receive(), std::to_string(received++));
        }
    }
    // Two of the 49 items remain here; the loop stops at the first error, once the queue is empty.
    while (auto item = rx.try_receive()) {
        EXPECT_EQ(*item, std::to_string(received++));
    }
    EXPECT_EQ(received, sent);
}

TEST(Oneshot, DeliversOnceAndReportsADroppedSender) {
    run([]() -> Task<void> {
        auto [tx, rx] = oneshot::channel<int>();
        auto waiter = spawn(
            [](oneshot::Receiver<int> rx) -> Task<int> { co_return (co_await rx.receive()).value(); }(std::move(rx)));
        co_await yield_now();
        // `send` is called on an rvalue and uses up the sender, which fits a channel that carries
        // one value.
        EXPECT_TRUE(std::move(tx).send(11));
        EXPECT_EQ((co_await waiter.join()).value(), 11);

        auto [tx2, rx2] = oneshot::channel<int>();
        EXPECT_EQ(rx2.try_receive().error(), TryRecvError::empty);
        { auto gone = std::move(tx2); }
        // The receiver reported `empty` while its sender lived; with the sender gone, waiting ends
        // in `closed` instead of hanging.
        auto r = co_await rx2.receive();
        EXPECT_EQ(r.error(), RecvError::closed);

        auto [tx3, rx3] = oneshot::channel<int>();
        { auto gone = std::move(rx3); }
        EXPECT_TRUE(tx3.is_closed());
        EXPECT_EQ(std::move(tx3).send(4).error(), 4);

        // A receiver assigned over counts as dropped, like one destroyed.
        auto [tx4, rx4] = oneshot::channel<int>();
        auto [tx5, rx5] = oneshot::channel<int>();
        rx4 = std::move(rx5);
        // The assignment drops the receiver of tx4's channel and puts tx5's in its place, so 5
        // arrives through `rx4`.
        EXPECT_TRUE(tx4.is_closed());
        EXPECT_FALSE(tx5.is_closed());
        EXPECT_TRUE(std::move(tx5).send(5));
        EXPECT_EQ(rx4.try_receive().value(), 5);
    });
}

TEST(Watch, ReceiversTrackWhichVersionTheyHaveSeen) {
    run([]() -> Task<void> {
        auto [tx, rx] = watch::channel<std::string>("idle");
        EXPECT_EQ(rx.has_changed().value(), false);  // the initial value counts as seen
        auto late = tx.subscribe();
        tx.send_replace("connecting");
        tx.send_replace("connected");  // two changes, one wake-up, latest value
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), "connected");
        // `changed` marked the newest version as seen, so the two sends leave nothing further to
        // report.
        EXPECT_EQ(rx.has_changed().value(), false);
        EXPECT_EQ(late.has_changed().value(), true);
        EXPECT_EQ(late.borrow_and_update(), "connected");
        // Returning false tells the channel that nothing was modified, so no new version appears
        // and `late` stays up to date.
        EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
        EXPECT_EQ(late.has_changed().value(), false);
    });
}

TEST(Watch, WakeBeforeWaitAndSenderDropWithWaiters) {
    run([]() -> Task<void> {
        auto [tx, rx] = watch::channel<int>(0);
        // The change lands before the receiver waits: no wait at all.
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(co_await rx.changed());

        // The copy has to start from the version `rx` has already seen; otherwise `changed` would
        // succeed at once and not wait for the sender to go.
        auto waiter =
            spawn([](watch::Receiver<int> rx) -> Task<bool> { co_return (co_await rx.changed()).has_value(); }(rx));
        co_await yield_now();
        { auto gone = std::move(tx); }
        EXPECT_FALSE((co_await waiter.join()).value());
        EXPECT_EQ(rx.has_changed().error(), RecvError::closed);
    });
}

TEST(Watch, SendWithoutReceiversHandsTheValueBack) {
    auto [tx, rx] = watch::channel<int>(0);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(3).error().value, 3);
    // The old value returned is 0, not 3: the refused send stored nothing, while `send_replace`
    // stores even with no receiver.
    EXPECT_EQ(tx.send_replace(4), 0);
    EXPECT_EQ(tx.borrow(), 4);
}

}  // namespace
}  // namespace korvane::platform::runtime
