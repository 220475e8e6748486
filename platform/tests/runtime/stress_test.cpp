// The runtime under load on a multi-thread scheduler: many producers and
// consumers with random cancellation, select over racing branches, a
// semaphore closed while tasks wait, a watch channel changed while its
// receivers come and go, task sets dropped mid-work, a task tracker closed
// while its tasks end and spawn more, and non-waiting reservations racing
// senders that wait, permit sources racing their stop tokens. Each
// scenario runs
// many short rounds with a fresh random seed (printed on failure) and checks
// its invariants: nothing lost or duplicated, every waiter answered, no task
// left running. Rounds stop early once a wall-time budget is spent, so the
// tests stay bounded on a loaded machine and under ThreadSanitizer.
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/watch.hpp"
#include "support/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::platform::runtime {
namespace {

using testing::until;
using WallClock = std::chrono::steady_clock;

// Runs `round(seed)` up to `rounds` times, fewer once `budget` has passed.
template <class Round>
void repeat(int rounds, std::chrono::seconds budget, Round round) {
    const auto give_up = WallClock::now() + budget;
    std::random_device entropy;
    for (int i = 0; i < rounds && WallClock::now() < give_up; ++i) {
        const unsigned seed = entropy();
        SCOPED_TRACE(::testing::Message() << "round " << i << ", seed " << seed);
        round(seed);
        if (::testing::Test::HasFailure()) return;
    }
}

// A wait that must end: `work` within 30 s of wall time, or a failure.
template <class T>
Task<std::optional<SelectValue<T>>> within_bound(Task<T> work) {
    const std::shared_ptr<Clock> clock = system_clock();
    const Duration bound = std::chrono::seconds(30);
    auto result = co_await timeout(*clock, bound, std::move(work));
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

// Waits until only the caller's own task is left on `rt`.
void expect_settled(Runtime& rt) {
    auto handle = rt.handle();
    EXPECT_TRUE(rt.block_on(until([handle] { return handle.live_tasks() == 1; })).value())
        << handle.live_tasks() - 1 << " tasks left running";
}

// What every producer tried to send and what it saw go through, by item.
struct Ledger {
    std::mutex mutex;
    std::set<int> attempted;
    std::set<int> confirmed;

    void attempt(int item) {
        std::lock_guard lock(mutex);
        attempted.insert(item);
    }
    void confirm(int item) {
        std::lock_guard lock(mutex);
        confirmed.insert(item);
    }
};

Task<bool> send_one(mpsc::Sender<int>& tx, int item) {
    co_return (co_await tx.send(item)).has_value();
}

// The unbounded send never waits; the yield lets others in between.
Task<bool> send_one(mpsc::UnboundedSender<int>& tx, int item) {
    const bool sent = tx.send(item).has_value();
    co_await yield_now();
    co_return sent;
}

template <class Sender>
Task<void> produce(Sender tx, std::shared_ptr<Ledger> ledger, int first, int count) {
    for (int item = first; item < first + count; ++item) {
        ledger->attempt(item);
        const bool sent = co_await send_one(tx, item);
        if (!sent) co_return;
        ledger->confirm(item);
    }
}

// Receives until every sender is gone; each receive races a yield, so many
// are cancelled, some just as an item arrives for them.
Task<std::vector<int>> consume(mpsc::Receiver<int> rx, unsigned seed) {
    std::minstd_rand random(seed);
    std::vector<int> received;
    for (;;) {
        if (random() % 2 == 0) {
            auto got = co_await select(rx.receive(), yield_now());
            if (got.index() == 1) continue;
            if (!std::get<0>(got)) break;
            received.push_back(*std::get<0>(got));
        } else {
            auto got = co_await rx.receive();
            if (!got) break;
            received.push_back(*got);
        }
    }
    co_return received;
}

template <class Channel>
Task<void> channel_round(unsigned seed, Channel make_channel) {
    constexpr int kConsumers = 3, kProducers = 4, kItems = 40;
    std::minstd_rand random(seed);
    auto ledger = std::make_shared<Ledger>();
    std::vector<JoinHandle<std::vector<int>>> consumers;
    std::vector<JoinHandle<void>> producers;
    for (int c = 0; c < kConsumers; ++c) {
        auto [tx, rx] = make_channel(1 + random() % 4);
        consumers.push_back(spawn(consume(std::move(rx), static_cast<unsigned>(random()))));
        for (int p = 0; p < kProducers; ++p)
            producers.push_back(spawn(produce(tx, ledger, (c * kProducers + p) * kItems, kItems)));
    }
    // Some producers are aborted at random points of their work.
    for (int step = 0; step < 8; ++step) {
        co_await yield_now();
        producers[random() % producers.size()].abort();
    }
    for (auto& producer : producers) {
        auto ended = co_await within_bound(producer.join());
        EXPECT_TRUE(ended) << "a producer never ended";
    }
    std::set<int> received;
    for (auto& consumer : consumers) {
        auto items = co_await within_bound(consumer.join());
        if (!items || !*items) {
            ADD_FAILURE() << "a consumer never saw its channel end";
            continue;
        }
        for (int item : **items) {
            EXPECT_TRUE(received.insert(item).second) << "item " << item << " received twice";
            EXPECT_TRUE(ledger->attempted.contains(item)) << "item " << item << " was never sent";
        }
    }
    for (int item : ledger->confirmed)
        EXPECT_TRUE(received.contains(item)) << "item " << item << " was sent and lost";
}

TEST(ChannelStress, ProducersAndConsumersWithRandomCancellationLoseAndDuplicateNothing) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(150, std::chrono::seconds(20), [&](unsigned seed) {
        const auto bounded = [](std::size_t capacity) { return mpsc::channel<int>(capacity); };
        const auto unbounded = [](std::size_t) { return mpsc::unbounded_channel<int>(); };
        ASSERT_TRUE(rt.block_on(channel_round(seed, bounded)));
        ASSERT_TRUE(rt.block_on(channel_round(seed, unbounded)));
        expect_settled(rt);
    });
}

// Reserves without waiting (yielding while full), holds the slot across a
// yield, then fills or drops it at random. `held` counts the slots held by
// permits right now; it may never pass the capacity.
Task<void> reserve_and_fill(mpsc::Sender<int> tx, std::shared_ptr<Ledger> ledger,
                            std::shared_ptr<std::atomic<int>> held, std::size_t capacity, int first, int count,
                            unsigned seed) {
    std::minstd_rand random(seed);
    for (int item = first; item < first + count;) {
        auto permit = tx.try_reserve();
        if (!permit) {
            if (permit.error().kind == TrySendError<std::monostate>::Kind::closed) co_return;
            co_await yield_now();
            continue;
        }
        const int now_held = held->fetch_add(1) + 1;
        EXPECT_LE(now_held, static_cast<int>(capacity)) << "more slots held than the channel has";
        co_await yield_now();
        held->fetch_sub(1);
        if (random() % 4 == 0) continue;  // the permit is dropped unused
        ledger->attempt(item);
        if (!std::move(*permit).send(item)) co_return;
        ledger->confirm(item);
        ++item;
    }
}

// Receives everything, or stops early and closes the channel at a random
// point; either way it drains what is queued.
Task<std::vector<int>> drain(mpsc::Receiver<int> rx, int close_after) {
    std::vector<int> received;
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) break;
        received.push_back(*item);
        if (static_cast<int>(received.size()) == close_after) rx.close();
    }
    co_return received;
}

Task<void> reservation_round(unsigned seed) {
    constexpr int kProducers = 6, kItems = 60;
    std::minstd_rand random(seed);
    const std::size_t capacity = 1 + random() % 3;
    auto [tx, rx] = mpsc::channel<int>(capacity);
    const int close_after = random() % 2 == 0 ? -1 : 1 + static_cast<int>(random() % (kProducers * kItems));
    auto consumer = spawn(drain(std::move(rx), close_after));
    auto ledger = std::make_shared<Ledger>();
    auto held = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Every third producer waits for room instead, so reservations race
        // senders queued for the slot.
        if (p % 3 == 2)
            producers.push_back(spawn(produce(tx, ledger, p * kItems, kItems)));
        else
            producers.push_back(spawn(
                reserve_and_fill(tx, ledger, held, capacity, p * kItems, kItems, static_cast<unsigned>(random()))));
    }
    { auto drop = std::move(tx); }
    // A dropped permit that kept its slot would leave producers waiting.
    for (auto& producer : producers) {
        auto ended = co_await within_bound(producer.join());
        EXPECT_TRUE(ended) << "a producer never ended";
    }
    auto items = co_await within_bound(consumer.join());
    if (!items || !*items) {
        ADD_FAILURE() << "the consumer never saw its channel end";
        co_return;
    }
    std::set<int> received;
    for (int item : **items)
        EXPECT_TRUE(received.insert(item).second) << "item " << item << " received twice";
    if (close_after < 0) {
        for (int item : ledger->confirmed)
            EXPECT_TRUE(received.contains(item)) << "item " << item << " was sent and lost";
        EXPECT_EQ(received.size(), static_cast<std::size_t>(kProducers * kItems));
    }
}

TEST(ChannelStress, NonWaitingReservationsRacingSendersKeepTheCapacity) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(150, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(reservation_round(seed)));
        expect_settled(rt);
    });
}

Task<void> feed(mpsc::Sender<int> tx, int first, int count) {
    for (int item = first; item < first + count; ++item) {
        auto sent = co_await tx.send(item);
        if (!sent) co_return;
    }
}

// Both channels are fed from other workers; every select takes exactly one
// item, and the losing receive never takes one.
Task<void> select_round(unsigned seed) {
    constexpr int kItems = 300;
    std::minstd_rand random(seed);
    auto [tx_a, rx_a] = mpsc::channel<int>(1 + random() % 3);
    auto [tx_b, rx_b] = mpsc::channel<int>(1 + random() % 3);
    spawn(feed(std::move(tx_a), 0, kItems));
    spawn(feed(std::move(tx_b), kItems, kItems));
    std::vector<int> received;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
        std::optional<int> item;
        if (a_open && b_open) {
            auto got = co_await select(rx_a.receive(), rx_b.receive());
            if (got.index() == 0) {
                item = std::get<0>(got);
                a_open = item.has_value();
            } else {
                item = std::get<1>(got);
                b_open = item.has_value();
            }
        } else {
            auto& rx = a_open ? rx_a : rx_b;
            item = co_await rx.receive();
            (a_open ? a_open : b_open) = item.has_value();
        }
        if (item) received.push_back(*item);
    }
    std::vector<int> times(2 * kItems, 0);
    for (int item : received)
        ++times.at(static_cast<std::size_t>(item));
    for (int item = 0; item < 2 * kItems; ++item)
        EXPECT_EQ(times[static_cast<std::size_t>(item)], 1) << "item " << item << " received that many times";
}

TEST(SelectStress, RacingReceivesTakeEachItemExactlyOnce) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(150, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(select_round(seed)));
        expect_settled(rt);
    });
}

// Two producers on other workers each wake their own notify and wait for
// the consumer's answer; the consumer waits on both at once (and on a
// cancellation that never comes). A wake-up lost by a source that fired but
// lost would leave a producer unanswered; one taken twice would answer a
// wake that never came.
Task<void> wake_and_wait(Notify wake, Notify answer, int rounds, std::shared_ptr<std::atomic<int>> woken) {
    for (int i = 0; i < rounds; ++i) {
        wake.notify_one();
        auto answered = co_await within_bound(answer.notified());
        if (!answered) {
            ADD_FAILURE() << "a wake-up was lost";
            co_return;
        }
        ++*woken;
    }
}

Task<void> first_of_round(unsigned seed) {
    const int rounds = 50 + static_cast<int>(seed % 50);
    Notify wake_a, wake_b, answer_a, answer_b;
    const CancellationToken never;
    auto woken = std::make_shared<std::atomic<int>>(0);
    auto a = spawn(wake_and_wait(wake_a, answer_a, rounds, woken));
    auto b = spawn(wake_and_wait(wake_b, answer_b, rounds, woken));
    int seen_a = 0, seen_b = 0;
    while (seen_a < rounds || seen_b < rounds) {
        auto woke = co_await within_bound(
            first_of(never.cancelled_source(), wake_a.notified_source(), wake_b.notified_source()));
        if (!woke) {
            ADD_FAILURE() << "the consumer was never woken (" << seen_a << ", " << seen_b << ")";
            break;
        }
        EXPECT_NE(*woke, 0u);
        if (*woke == 1) {
            ++seen_a;
            answer_a.notify_one();
        } else {
            ++seen_b;
            answer_b.notify_one();
        }
    }
    (void)co_await a.join();
    (void)co_await b.join();
    EXPECT_EQ(seen_a, rounds);
    EXPECT_EQ(seen_b, rounds);
    EXPECT_EQ(woken->load(), 2 * rounds);
    EXPECT_FALSE(wake_a.try_notified());
    EXPECT_FALSE(wake_b.try_notified());
}

TEST(FirstOfStress, WakeUpsFromOtherWorkersAreNeitherLostNorTakenTwice) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(100, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(first_of_round(seed)));
        expect_settled(rt);
    });
}

struct Holdings {
    std::atomic<int> held{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::atomic<int> refused{0};
    std::atomic<int> stopped{0};
};

// The permits as `acquire` takes them, or through a permit source beside
// the task's own stop token (cancelled at random by the round); none when
// the stop came first.
Task<std::optional<std::expected<SemaphorePermit, AcquireError>>> take_permits(Semaphore& semaphore, std::size_t want,
                                                                               const CancellationToken* stop) {
    if (!stop) co_return co_await semaphore.acquire(want);
    std::optional<std::expected<SemaphorePermit, AcquireError>> permit;
    auto wait = first_of(stop->cancelled_source(), semaphore.permit_source(&permit, want));
    const std::size_t woke = co_await std::move(wait);
    if (woke == 0) co_return std::nullopt;
    co_return permit;
}

// Takes permits until the semaphore closes; aborted at random by the round.
Task<void> hold_permits(Semaphore semaphore, std::shared_ptr<Holdings> holdings, unsigned seed,
                        std::shared_ptr<const CancellationToken> stop = nullptr) {
    std::minstd_rand random(seed);
    for (;;) {
        const std::size_t want = 1 + random() % 3;
        auto taken = take_permits(semaphore, want, stop.get());
        auto taken_or_stopped = co_await std::move(taken);
        if (!taken_or_stopped) {
            ++holdings->stopped;
            co_return;
        }
        auto permit = std::move(*taken_or_stopped);
        if (!permit) {
            ++holdings->refused;
            co_return;
        }
        ++holdings->granted;
        // Counted as held until the permit goes, also when an abort unwinds.
        struct Held {
            Holdings& holdings;
            int count;
            ~Held() { holdings.held -= count; }
        } held{*holdings, static_cast<int>(want)};
        const int now = holdings->held += held.count;
        int most = holdings->most.load();
        while (now > most && !holdings->most.compare_exchange_weak(most, now)) {
        }
        co_await yield_now();
    }
}

// With `by_source`, each task waits through a permit source beside a stop
// token of its own, and the round stops tasks as well as aborting them.
Task<void> semaphore_round(unsigned seed, bool by_source = false) {
    constexpr int kCapacity = 4, kTasks = 16;
    std::minstd_rand random(seed);
    Semaphore semaphore(kCapacity);
    auto holdings = std::make_shared<Holdings>();
    std::vector<JoinHandle<void>> tasks;
    std::vector<std::shared_ptr<const CancellationToken>> stops;
    for (int i = 0; i < kTasks; ++i) {
        stops.push_back(by_source ? std::make_shared<const CancellationToken>() : nullptr);
        tasks.push_back(spawn(hold_permits(semaphore, holdings, static_cast<unsigned>(random()), stops.back())));
    }
    const int busy = static_cast<int>(random() % 40);
    for (int step = 0; step < busy; ++step) {
        co_await yield_now();
        if (random() % 8 == 0) tasks[random() % tasks.size()].abort();
        if (by_source && random() % 8 == 0) stops[random() % stops.size()]->cancel();
    }
    semaphore.close();
    int cancelled = 0;
    for (auto& task : tasks) {
        auto ended = co_await within_bound(task.join());
        if (!ended) {
            ADD_FAILURE() << "a waiter was never answered after the close";
            continue;
        }
        if (!*ended) ++cancelled;
    }
    EXPECT_LE(holdings->most.load(), kCapacity) << "more permits out than the semaphore holds";
    EXPECT_EQ(holdings->refused.load() + holdings->stopped.load() + cancelled, kTasks);
    EXPECT_EQ(semaphore.available_permits(), std::size_t{kCapacity}) << "a permit was not returned";
    EXPECT_EQ(semaphore.try_acquire().error(), TryAcquireError::closed);
}

TEST(SemaphoreStress, ClosingWithWaitersAnswersEveryWaiterAndReturnsEveryPermit) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(300, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(semaphore_round(seed)));
        expect_settled(rt);
    });
}

TEST(SemaphoreStress, PermitSourcesRacingTheirStopTokensReturnEveryPermit) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(300, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(semaphore_round(seed, true)));
        expect_settled(rt);
    });
}

// Follows the value until the sender is gone, or leaves after `stay`
// changes; the value only moves forward, and one who stays to the end has
// seen the last.
Task<void> follow(watch::Receiver<int> rx, int stay, int last) {
    int seen = rx.borrow_and_update();
    for (int changes = 0; changes < stay; ++changes) {
        auto changed = co_await rx.changed();
        if (!changed) {
            EXPECT_EQ(seen, last) << "the sender's last value was not seen before the end";
            co_return;
        }
        const int now = rx.borrow_and_update();
        EXPECT_GE(now, seen) << "the value went backwards";
        seen = now;
    }
}

Task<void> publish(watch::Sender<int> tx, int last) {
    for (int value = 1; value <= last; ++value) {
        tx.send_replace(value);
        co_await yield_now();
    }
}

Task<void> watch_round(unsigned seed) {
    constexpr int kLast = 200, kWaves = 6, kPerWave = 6;
    std::minstd_rand random(seed);
    auto [tx, rx] = watch::channel<int>(0);
    auto followers = std::make_shared<std::vector<JoinHandle<void>>>();
    for (int i = 0; i < kPerWave; ++i)
        followers->push_back(spawn(follow(tx.subscribe(), kLast + 1, kLast)));
    auto first = tx.subscribe();
    auto sender = spawn(publish(std::move(tx), kLast));
    // New followers join while the value changes; some leave early.
    for (int wave = 1; wave < kWaves; ++wave) {
        for (int i = 0; i < kPerWave; ++i) {
            const int stay = random() % 2 == 0 ? kLast + 1 : static_cast<int>(random() % 20);
            watch::Receiver<int> copy = first;
            followers->push_back(spawn(follow(std::move(copy), stay, kLast)));
        }
        co_await yield_now();
    }
    EXPECT_TRUE(co_await within_bound(sender.join()));
    for (auto& follower : *followers) {
        auto ended = co_await within_bound(follower.join());
        EXPECT_TRUE(ended && *ended) << "a follower never saw the sender go";
    }
}

TEST(WatchStress, ValuesOnlyMoveForwardWhileReceiversComeAndGo) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(150, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(watch_round(seed)));
        expect_settled(rt);
    });
}

// Counts the tasks whose bodies are running; the count drops as each
// unwinds.
struct Alive {
    std::shared_ptr<std::atomic<int>> count;
    explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    ~Alive() { --*count; }
};

// Work of several kinds, each with a wait an abort must end.
Task<void> busy(std::shared_ptr<std::atomic<int>> alive, unsigned kind, mpsc::Sender<int> tx, Semaphore semaphore,
                Notify notify) {
    Alive guard(std::move(alive));
    for (int i = 0;; ++i) {
        switch (kind % 4) {
            case 0: co_await yield_now(); break;
            case 1: (void)co_await tx.send(i); break;
            case 2: {
                auto permit = co_await semaphore.acquire();
                co_await yield_now();
                break;
            }
            default: co_await notify.notified(); break;
        }
    }
}

Task<void> task_set_round(unsigned seed) {
    constexpr int kTasks = 24;
    std::minstd_rand random(seed);
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = mpsc::channel<int>(2);
    Semaphore semaphore(1);
    Notify notify;
    {
        TaskSet<void> set;
        for (int i = 0; i < kTasks; ++i)
            set.spawn(busy(alive, static_cast<unsigned>(random()), tx, semaphore, notify));
        const int steps = static_cast<int>(random() % 30);
        for (int step = 0; step < steps; ++step) {
            co_await yield_now();
            (void)rx.try_receive();
            notify.notify_one();
        }
        // The set is dropped here with its tasks in every kind of wait.
    }
    EXPECT_TRUE(co_await until([&] { return alive->load() == 0; })) << alive->load() << " tasks still run";
}

TEST(TaskSetStress, DroppedSetsLeaveNoTaskRunning) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(300, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(task_set_round(seed)));
        expect_settled(rt);
    });
}

// A tracked body counted in `alive` while its frame exists; now and then it
// tracks a child before it ends, so the count must never touch zero early.
struct AliveWhileInScope {
    explicit AliveWhileInScope(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {
        this->count->fetch_add(1);
    }
    ~AliveWhileInScope() { count->fetch_sub(1); }
    std::shared_ptr<std::atomic<int>> count;
};

Task<void> tracked_body(TaskTracker tracker, std::shared_ptr<std::atomic<int>> alive, unsigned seed, int depth) {
    const AliveWhileInScope in_scope(alive);
    std::mt19937 random(seed);
    const int steps = static_cast<int>(random() % 8);
    for (int step = 0; step < steps; ++step)
        co_await yield_now();
    if (depth < 2 && random() % 3 == 0) spawn(tracker.track(tracked_body(tracker, alive, random(), depth + 1)));
}

Task<void> close_after(TaskTracker tracker, int steps) {
    for (int step = 0; step < steps; ++step)
        co_await yield_now();
    tracker.close();
}

Task<void> tracker_round(unsigned seed) {
    std::mt19937 random(seed);
    TaskTracker tracker;
    auto alive = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> bodies;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
        auto body = tracker.track(tracked_body(tracker, alive, random(), 0));
        bodies.push_back(spawn(std::move(body)));
    }
    auto closer = spawn(close_after(tracker, static_cast<int>(random() % 6)));
    for (auto& body : bodies)
        if (random() % 4 == 0) body.abort();
    co_await tracker.wait();
    EXPECT_EQ(alive->load(), 0) << "the wait ended while tracked tasks still ran";
    EXPECT_EQ(tracker.size(), 0u);
    const auto closed = co_await closer.join();
    EXPECT_TRUE(closed);
}

TEST(TaskTrackerStress, TheWaitEndsOnlyAfterTheLastTrackedTask) {
    Runtime rt(Runtime::multi_thread(4, "stress"));
    repeat(300, std::chrono::seconds(20), [&](unsigned seed) {
        ASSERT_TRUE(rt.block_on(tracker_round(seed)));
        expect_settled(rt);
    });
}

}  // namespace
}  // namespace korvane::platform::runtime
