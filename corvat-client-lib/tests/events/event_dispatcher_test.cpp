#include "corvat/events/event_dispatcher.hpp"

#include "platform/runtime/notify.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvane::corvat::events {
namespace {

using platform::runtime::Notify;
using platform::runtime::Runtime;

// A job that holds the dispatcher until the test opens `gate`.
EventJob blocking_job(Notify gate, std::shared_ptr<bool> started) {
    return [gate, started]() mutable -> runtime::Task<void> {
        *started = true;
        co_await gate.notified();
    };
}

class EventDispatcherTest : public ::testing::Test {
protected:
    // Queues a job that records `value` when it runs.
    bool record(int value) {
        return dispatch_event(dispatcher_, [ran = ran_, value] { ran->push_back(value); });
    }

    // Queues the blocking job and lets the dispatcher take it.
    void block() {
        ASSERT_TRUE(dispatch_event(dispatcher_, blocking_job(gate_, blocker_started_)));
        rt_.run_until_idle();
        ASSERT_TRUE(*blocker_started_);
    }

    Runtime rt_{Runtime::current_thread()};
    EventDispatcher dispatcher_ = spawn_event_dispatcher(rt_.handle());
    Notify gate_;
    std::shared_ptr<bool> blocker_started_ = std::make_shared<bool>(false);
    std::shared_ptr<std::vector<int>> ran_ = std::make_shared<std::vector<int>>();
};

// The running job holds no place in the queue: 4,096 more fit behind it, the
// next is refused, and once it ends the accepted ones run in their order.
TEST_F(EventDispatcherTest, WithOneJobBlockedItAccepts4096MoreAndRefusesThe4097th) {
    block();
    for (int i = 0; i < static_cast<int>(kEventQueueCapacity); ++i)
        ASSERT_TRUE(record(i)) << "job " << i;
    EXPECT_FALSE(record(-1));
    EXPECT_EQ(dispatcher_.counters->dropped.load(), 1u);
    rt_.run_until_idle();
    EXPECT_TRUE(ran_->empty()) << "nothing runs beside the blocked job";

    gate_.notify_one();
    rt_.run_until_idle();
    ASSERT_EQ(ran_->size(), kEventQueueCapacity);
    for (int i = 0; i < static_cast<int>(kEventQueueCapacity); ++i)
        ASSERT_EQ((*ran_)[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(dispatcher_.counters->failed.load(), 0u);
    EXPECT_TRUE(record(4096)) << "the queue takes jobs again";
}

TEST_F(EventDispatcherTest, AJobThatThrowsCountsAsFailedAndTheNextOneRuns) {
    ASSERT_TRUE(dispatch_event(dispatcher_, []() -> runtime::Task<void> {
        throw std::runtime_error("listener broke");
        co_return;
    }));
    ASSERT_TRUE(record(1));
    ASSERT_TRUE(dispatch_event(dispatcher_, [] { throw 7; }));
    ASSERT_TRUE(record(2));
    ASSERT_TRUE(dispatch_event(dispatcher_, [] { throw std::system_error(asio::error::operation_aborted); }));
    ASSERT_TRUE(record(3));
    rt_.run_until_idle();
    EXPECT_EQ(*ran_, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dispatcher_.counters->failed.load(), 3u);
    EXPECT_EQ(dispatcher_.counters->dropped.load(), 0u);
}

// The owner of the handle (the network manager) goes away while jobs wait:
// they still run, in order, and then the dispatcher task ends, letting go
// of the counters.
TEST_F(EventDispatcherTest, AfterTheOwnerIsReleasedQueuedJobsStillRunThenTheTaskEnds) {
    struct Owner {
        EventDispatcher events;
    };
    auto owner = std::make_shared<Owner>(Owner{std::move(dispatcher_)});
    std::weak_ptr<EventDispatcherCounters> counters = owner->events.counters;
    ASSERT_TRUE(dispatch_event(owner->events, blocking_job(gate_, blocker_started_)));
    rt_.run_until_idle();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(dispatch_event(owner->events, [ran = ran_, i] { ran->push_back(i); }));

    owner.reset();
    rt_.run_until_idle();
    EXPECT_FALSE(counters.expired()) << "the dispatcher still waits for the blocked job";
    EXPECT_TRUE(ran_->empty());

    gate_.notify_one();
    rt_.run_until_idle();
    EXPECT_EQ(*ran_, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(counters.expired()) << "the dispatcher task has not ended";
    EXPECT_EQ(rt_.handle().live_tasks(), 0u);
}

TEST_F(EventDispatcherTest, OnceTheDispatcherTaskIsGoneJobsAreRefusedAndCounted) {
    ASSERT_TRUE(record(1));
    rt_.shutdown();
    EXPECT_FALSE(record(2));
    EXPECT_EQ(dispatcher_.counters->dropped.load(), 1u);
    EXPECT_TRUE(ran_->empty()) << "the queued job was dropped unrun with the queue";
}

// Producers on many threads at once: exactly the free places are taken.
TEST(EventDispatcher, ConcurrentProducersTakeExactlyTheFreePlaces) {
    Runtime rt(Runtime::multi_thread(2, "dispatch"));
    EventDispatcher dispatcher = spawn_event_dispatcher(rt.handle());
    Notify gate;
    auto started = std::make_shared<std::latch>(1);
    ASSERT_TRUE(dispatch_event(dispatcher, [gate, started]() mutable -> runtime::Task<void> {
        started->count_down();
        co_await gate.notified();
    }));
    started->wait();

    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    auto ran = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(kEventQueueCapacity));
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&dispatcher, &accepted, ran] {
            EventDispatcher own = dispatcher;
            for (int i = 0; i < kEach; ++i)
                if (dispatch_event(own, [ran] { ran->count_down(); })) accepted.fetch_add(1);
        });
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_EQ(accepted.load(), static_cast<int>(kEventQueueCapacity));
    EXPECT_EQ(dispatcher.counters->dropped.load(), static_cast<std::uint64_t>(kThreads * kEach) - kEventQueueCapacity);

    gate.notify_one();
    ran->wait();  // every accepted job runs
    EXPECT_EQ(dispatcher.counters->failed.load(), 0u);
    rt.shutdown();
}

}  // namespace
}  // namespace korvane::corvat::events
