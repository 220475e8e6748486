// The network shutdown on a manager with circuits but no relays, on a
// two-worker runtime and a manual clock: the events it logs and their
// order, a background task that keeps running past its abort, engine tasks
// that end in time, run past the 3 s deadline or throw, and what is left
// of the manager afterwards.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include "corvat/network/shutdown/network_shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::shutdown {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace metrics = relay::metrics;

class RecordingHub final : public StatusHub {
public:
    StatusSnapshot read_status_snapshot() const override {
        return StatusSnapshot{
            .packets_sent = 11, .packets_received = 12, .bytes_sent = 13, .bytes_received = 14, .dropped_packets = 15};
    }
    void set_status_counter(std::uint64_t value) override {
        std::lock_guard guard(lock_);
        counters_.push_back(value);
    }
    std::vector<std::uint64_t> counters() const {
        std::lock_guard guard(lock_);
        return counters_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::uint64_t> counters_;
};

// Runs without suspending until released, so an abort reaches it only at
// its next suspension point, after the release; it would then wait for
// ever.
rt::Task<void> busy_until(std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> release) {
    started->store(true);
    while (!release->load())
        std::this_thread::sleep_for(1ms);
    rt::Notify never;
    co_await never.notified();
}

rt::Task<void> sleep_for(std::shared_ptr<rt::Clock> clock, rt::Duration span, std::shared_ptr<std::atomic<int>> ends) {
    co_await clock->sleep(span);
    ends->fetch_add(1);
}

rt::Task<void> throw_at_once() {
    co_await rt::yield_now();
    throw std::runtime_error("engine task failure");
}

class NetworkShutdownTest : public ::testing::Test {
protected:
    NetworkShutdownTest() {
        manager_ = create_network_manager(NetworkOptions{}, runtime_.handle(), clock_);
        key_ = register_local_identity(*manager_, test::numbered_identity(4), listener_);
        relay::circuit::set_hop_range(*manager_->circuits, 1, 1);
        for (std::uint32_t r = 0; r < 3; ++r) {
            EXPECT_TRUE(relay::circuit::register_circuit(
                *manager_->circuits,
                {relay::dht::new_node_record(key_, "0.0.0.0", 0, 0, 1),
                 relay::dht::new_node_record(test::numbered_identity(60 + r)->text(), "127.0.0.1",
                                             static_cast<std::uint16_t>(6000 + r), relay::dht::relay_node_type, 1)},
                relay::circuit::RegistrationMode::planned));
        }
        manager_->relay_connections->insert("127.0.0.1:6000", test::unconnected_relay("127.0.0.1:6000"));
    }

    NetworkStopRecord stop_record() {
        NetworkStopRecord record{
            .manager = manager_,
            .identity = key_,
            .cancellation = cancellation_,
            .tasks = engine_tasks_,
            .status_hub = hub_,
        };
        record.send_baseline = metrics::relay_metrics().snapshot_phase_histograms();
        record.receive_baseline = metrics::relay_metrics().snapshot_receive_phases();
        return record;
    }

    // Moves the clock on by `span` once `sleepers` tasks sleep on it.
    void advance_when_asleep(std::size_t sleepers, rt::Duration span) {
        ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() >= sleepers; }));
        clock_->advance(span);
    }

    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "shutdown-test")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<test::RecordingListener> listener_ = std::make_shared<test::RecordingListener>();
    std::shared_ptr<NetworkManager> manager_;
    std::string key_;
    rt::CancellationToken cancellation_;
    std::shared_ptr<EngineTaskList> engine_tasks_ = std::make_shared<EngineTaskList>();
    std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
};

TEST_F(NetworkShutdownTest, StopsInOrderWithinItsBoundsAndLeavesTheManagerInert) {
    platform::logging::TestSink sink("mesh_vpn::mesh=info");
    auto record = stop_record();
    // One new send observation since the baseline; no receive one.
    metrics::relay_metrics().record_phase_sample(metrics::SendPathKind{}, metrics::SendPhase{},
                                                 metrics::ElapsedTime{.seconds = 0, .nanos = 5'000});

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    manager_->background_tasks.spawn(busy_until(started, release));
    ASSERT_TRUE(test::eventually([&] { return started->load(); }));

    auto ends = std::make_shared<std::atomic<int>>(0);
    engine_tasks_->handles.push_back(runtime_.spawn(sleep_for(clock_, 1s, ends)));
    engine_tasks_->handles.push_back(runtime_.spawn(throw_at_once()));
    engine_tasks_->handles.push_back(runtime_.spawn(sleep_for(clock_, 10s, ends)));
    auto tracked = manager_->task_tracker.token();

    auto stop = runtime_.spawn(run_network_shutdown(std::move(record)));
    // The two engine sleepers and the 2 s bound of the background drain.
    advance_when_asleep(3, 2s);
    // Left asleep: the 10 s engine task alone; the drain waits unbounded now.
    ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1; }));
    EXPECT_FALSE(stop.is_finished()) << "the busy background task holds the drain past 2 s";
    release->store(true);
    // The tracked operation still holds the tracker.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stop.is_finished());
    { auto gone = std::move(tracked); }

    // The engine deadline is 3 s after the engine tasks' wait began (at 2 s
    // on the clock); the 1 s sleeper ends on the way.
    advance_when_asleep(2, 3s);
    ASSERT_TRUE(runtime_.block_on(stop.join()));
    EXPECT_EQ(ends->load(), 1) << "the 10 s engine task was aborted";

    std::vector<platform::logging::CapturedEvent> events;
    std::vector<std::string> messages;
    for (auto& event : sink.events()) {
        if (event.target != kStopLogTarget) continue;
        messages.push_back(event.message);
        events.push_back(std::move(event));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"VPN transport stopping", "VPN circuit stopping",
                                                  "VPN circuit stopping", "VPN circuit stopping",
                                                  "VPN process send phase approximate interval summary"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().fields, (std::vector<std::pair<std::string, std::string>>{{"packets_sent", "11"},
                                                                                       {"packets_received", "12"},
                                                                                       {"bytes_sent", "13"},
                                                                                       {"bytes_received", "14"},
                                                                                       {"dropped_packets", "15"}}));
    EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"hops", "2"}, {"emitted_blocks", "0"}, {"round_trip_micros", ""}}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].field("observations"), "1");
    EXPECT_EQ(events[4].field("succeeded"), "1");
    EXPECT_EQ(events[4].field("total_micros"), "5");

    EXPECT_TRUE(cancellation_.is_cancelled());
    EXPECT_FALSE(registered_identity(*manager_, key_));
    EXPECT_TRUE(manager_->shutdown.borrow());
    EXPECT_TRUE(manager_->relay_connections->empty());
    EXPECT_EQ(manager_->background_tasks.size(), 0u);
    EXPECT_TRUE(manager_->task_tracker.is_closed());
    EXPECT_TRUE(engine_tasks_->handles.empty());
    EXPECT_EQ(hub_->counters(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(engine_tasks_->lock.available_permits(), 1u) << "the task list is released at the end";
}

TEST_F(NetworkShutdownTest, SummariesAreNotBuiltWhileTheirTargetIsOff) {
    platform::logging::TestSink sink("mesh_vpn::mesh=warn");
    auto stop = runtime_.spawn(run_network_shutdown(stop_record()));
    ASSERT_TRUE(runtime_.block_on(stop.join()));
    EXPECT_TRUE(std::ranges::none_of(sink.events(), [](const auto& e) { return e.target == kStopLogTarget; }));
    EXPECT_EQ(hub_->counters(), std::vector<std::uint64_t>{0}) << "the other steps still run";
    EXPECT_TRUE(manager_->shutdown.borrow());
}

TEST_F(NetworkShutdownTest, DrainingAnEmptySetEndsAtOnce) {
    rt::TaskSet<void> empty(runtime_.handle());
    EXPECT_TRUE(runtime_.block_on(drain_background_tasks(empty)));
}

}  // namespace
}  // namespace korvane::corvat::network::shutdown
