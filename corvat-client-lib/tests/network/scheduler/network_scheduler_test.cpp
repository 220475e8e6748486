// The network scheduler on a manager without relays, on a single-threaded
// runtime and a manual clock that the tests move from one wake-up to the
// next: when it ticks (at once, every maintenance interval, one deferred
// tick for a burst of notifications), when it reports, that circuit passes
// keep 50 ms apart, and that it ends with the shutdown or the manager.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include "corvat/network/scheduler/network_scheduler.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "relay/circuit/bandwidth_update.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/health_probing.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::scheduler {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

class TickLog final : public SchedulerObserver {
public:
    void on_tick(const SchedulerTick& tick) override {
        std::lock_guard guard(lock_);
        ticks_.push_back(tick);
    }
    void on_circuit_pass(rt::Instant at) override {
        std::lock_guard guard(lock_);
        passes_.push_back(at);
    }
    std::vector<SchedulerTick> ticks() const {
        std::lock_guard guard(lock_);
        return ticks_;
    }
    std::vector<rt::Instant> passes() const {
        std::lock_guard guard(lock_);
        return passes_;
    }

private:
    mutable std::mutex lock_;
    std::vector<SchedulerTick> ticks_;
    std::vector<rt::Instant> passes_;
};

// Keeps the log lines and counts the readiness calls.
class ReadinessListener final : public events::NetworkEventListener {
public:
    bool on_message(events::InboundMessage) override { return false; }
    void on_data(events::ReceivedData) override {}
    void on_event(const events::NetworkEvent& event) override {
        std::lock_guard guard(lock_);
        if (std::holds_alternative<events::RoutesReady>(event)) ++routes_ready_events_;
    }
    void on_log(const std::string& text) override {
        std::lock_guard guard(lock_);
        logs_.push_back(text);
    }
    void on_delivery_status(std::span<const std::uint8_t>, events::DeliveryStatus) override {}
    void on_routes_ready() override {
        std::lock_guard guard(lock_);
        // Always right after the event.
        if (routes_ready_calls_ < routes_ready_events_) ++routes_ready_calls_;
    }

    std::vector<std::string> logs() const {
        std::lock_guard guard(lock_);
        return logs_;
    }
    std::pair<int, int> routes_ready() const {
        std::lock_guard guard(lock_);
        return {routes_ready_events_, routes_ready_calls_};
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> logs_;
    int routes_ready_events_ = 0;
    int routes_ready_calls_ = 0;
};

class NetworkSchedulerTest : public ::testing::Test {
protected:
    ~NetworkSchedulerTest() override {
        if (manager_) manager_->shutdown.send_replace(true);
        runtime_.run_until_idle();
    }

    void start(std::uint64_t ping_interval = 0, bool with_identity = true) {
        auto config = std::make_shared<relay::config::NetworkConfig>();
        config->routing.relay_ping_interval_seconds = ping_interval;
        network::NetworkOptions options;
        options.network_config = std::move(config);
        options.ready_tick_period = 2s;
        manager_ = network::create_network_manager(std::move(options), runtime_.handle(), clock_);
        if (with_identity) {
            key_ = network::register_local_identity(*manager_, test::numbered_identity(3), listener_);
            // With no relay connected, the registration asks for a
            // reconnect; taken here, only the interval's first tick comes
            // at the start.
            ASSERT_TRUE(runtime_.block_on(manager_->reconnect_requested.notified()));
        }
        begin_ = clock_->now();
        start_circuit_scheduler(manager_, ticks_);
        runtime_.run_until_idle();
    }

    // Moves the clock to `offset` after the start, stopping at every
    // wake-up on the way so that each sleeper wakes at its own instant.
    void run_until(rt::Duration offset) {
        const rt::Instant target = begin_ + offset;
        runtime_.run_until_idle();
        for (;;) {
            const auto wake = clock_->next_wake();
            if (!wake || *wake > target) break;
            if (*wake > clock_->now()) clock_->advance(*wake - clock_->now());
            runtime_.run_until_idle();
        }
        if (target > clock_->now()) clock_->advance(target - clock_->now());
        runtime_.run_until_idle();
    }

    std::vector<rt::Duration> tick_offsets() const {
        std::vector<rt::Duration> out;
        for (const SchedulerTick& tick : ticks_->ticks())
            out.push_back(tick.at - begin_);
        return out;
    }

    std::size_t logs_containing(std::string_view text) const {
        const auto lines = listener_->logs();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.find(text) != line.npos; }));
    }

    // A live relay connection, made on first use; declared first, so that
    // its runtime outlives the manager that holds the connection.
    std::shared_ptr<connection::RelayConnection> live_relay(const std::string& relay_identity) {
        auto connection = (relays_ ? *relays_ : relays_.emplace()).connect();
        if (!connection) return nullptr;
        connection->channel_view.relay_identity = std::make_shared<relay::circuit::RelayIdentityCell>();
        connection->channel_view.relay_identity->identity = relay_identity;
        manager_->relay_connections->insert(relay_identity, connection);
        return connection;
    }

    // A one-relay circuit of the identity whose first relay is attached.
    void attached_circuit(const std::string& relay_identity) {
        auto& circuits = *manager_->circuits;
        relay::circuit::set_hop_range(circuits, 1, 1);
        ASSERT_TRUE(
            relay::circuit::build_identity_difficulty_policy(circuits, relay_identity, test::kCheapProof, 1024));
        ASSERT_TRUE(relay::circuit::register_circuit(
            circuits,
            {relay::dht::new_node_record(key_, "0.0.0.0", 0, 0, 1),
             relay::dht::new_node_record(relay_identity, "127.0.0.1", 4000, relay::dht::relay_node_type, 1)},
            relay::circuit::RegistrationMode::planned));
    }

    std::optional<test::LoopbackRelays> relays_;
    rt::Runtime runtime_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<ReadinessListener> listener_ = std::make_shared<ReadinessListener>();
    std::shared_ptr<TickLog> ticks_ = std::make_shared<TickLog>();
    std::shared_ptr<network::NetworkManager> manager_;
    std::string key_;
    rt::Instant begin_{};
};

TEST_F(NetworkSchedulerTest, TicksAtOnceThenEveryMaintenanceIntervalWhileNoCircuitExists) {
    start();
    run_until(16s);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 5s, 10s, 15s}));
    EXPECT_TRUE(std::ranges::none_of(ticks_->ticks(), &SchedulerTick::ready_mode));
}

// Three notifications within a second of a tick make one more tick, a
// second after it; one later than that ticks at once.
TEST_F(NetworkSchedulerTest, ABurstOfRouteChangesGivesOneDeferredTick) {
    start();
    for (const auto at : {200ms, 500ms, 900ms}) {
        run_until(at);
        manager_->routes_changed.notify_one();
    }
    run_until(1999ms);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 1s}));

    run_until(3500ms);
    manager_->routes_changed.notify_one();
    run_until(3600ms);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 1s, 3500ms})) << "more than a whole second after the last";
}

TEST_F(NetworkSchedulerTest, AReconnectRequestTicksAtOnce) {
    start();
    run_until(2s);
    manager_->reconnect_requested.notify_one();
    run_until(2100ms);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 2s}));
}

TEST_F(NetworkSchedulerTest, WithoutAReportPeriodTheMaintenanceReportRunsOnceAfterTheFirstDelay) {
    start(0);
    run_until(14s);
    run_until(14999ms);
    EXPECT_EQ(logs_containing("] Maintenance: "), 0u);
    run_until(16s);
    EXPECT_EQ(logs_containing("] Maintenance: "), 1u) << "first_ping_delay_seconds after the start";
    EXPECT_EQ(logs_containing("] PING verification: 0 circuit(s) staggered"), 1u) << "the report tick pings";
    run_until(200s);
    EXPECT_EQ(logs_containing("] Maintenance: "), 1u);
}

TEST_F(NetworkSchedulerTest, AReportPeriodRepeatsTheReport) {
    start(20);
    run_until(56s);
    EXPECT_EQ(logs_containing("] Maintenance: "), 3u) << "at 15 s, 35 s and 55 s";
}

// While short of circuits and relays, ticks 10, 20, ... report the
// discovery state, and no other tick does.
TEST_F(NetworkSchedulerTest, TheDiscoveryStateIsReportedOnEveryTenthTick) {
    start();
    run_until(44s);
    EXPECT_EQ(ticks_->ticks().size(), 9u);
    EXPECT_EQ(logs_containing("Discovery State"), 0u);
    run_until(46s);
    EXPECT_EQ(listener_->logs().back(),
              fmt::format("[{}] Discovery State: Relays=0, Circuits=0/3", manager_->log_label));
    run_until(96s);
    ASSERT_EQ(ticks_->ticks().size(), 20u);
    EXPECT_EQ(logs_containing("Discovery State"), 2u);
}

// An overdue acknowledgement makes the circuit deadline; another one found
// right after a pass waits until 50 ms after it.
TEST_F(NetworkSchedulerTest, CircuitPassesKeepFiftyMillisecondsApart) {
    start();
    const std::string relay = test::numbered_identity(90)->text();
    ASSERT_TRUE(live_relay(relay));
    attached_circuit(relay);
    auto& circuits = *manager_->circuits;
    const auto id = circuits.circuits.keys().at(0);
    const std::string peer = test::numbered_identity(91)->text();
    relay::circuit::record_circuit_send(circuits, id, peer, clock_->now());
    run_until(2999ms);
    EXPECT_TRUE(ticks_->passes().empty());
    run_until(3s);
    ASSERT_EQ(logs_containing("ROUTE SUSPECT"), 1u) << "3 s without a measured round trip";

    // Sent long ago: overdue at once.
    relay::circuit::record_circuit_send(circuits, id, peer, clock_->now() - 10s);
    run_until(3049ms);
    EXPECT_EQ(logs_containing("ROUTE SUSPECT"), 1u);
    run_until(3050ms);
    EXPECT_EQ(logs_containing("ROUTE SUSPECT"), 2u);
    std::vector<rt::Duration> offsets;
    for (const rt::Instant at : ticks_->passes())
        offsets.push_back(at - begin_);
    EXPECT_EQ(offsets, (std::vector<rt::Duration>{3000ms, 3050ms}));
}

TEST_F(NetworkSchedulerTest, TheSchedulerEndsWithTheShutdownOrTheManager) {
    start();
    const std::size_t running = runtime_.handle().live_tasks();
    manager_->shutdown.send_replace(true);
    runtime_.run_until_idle();
    EXPECT_EQ(runtime_.handle().live_tasks(), running - 1);

    start();
    const std::weak_ptr<network::NetworkManager> weak = manager_;
    manager_.reset();
    run_until(30s);
    EXPECT_TRUE(weak.expired()) << "the scheduler holds no strong reference";
    EXPECT_EQ(runtime_.handle().live_tasks(), 0u);
}

// With a circuit and a live relay the interval switches to the ready
// period and ticks at once; the identity's routes are ready once its
// announcement is over, and again only after it lost them in between.
TEST_F(NetworkSchedulerTest, ReadyModeAndRoutesReadyFollowTheCircuitsAndRelays) {
    start();
    const std::string relay = test::numbered_identity(80)->text();
    auto connection = live_relay(relay);
    ASSERT_TRUE(connection);
    attached_circuit(relay);
    run_until(2s);
    manager_->routes_changed.notify_one();
    run_until(3s);
    EXPECT_EQ(listener_->routes_ready(), (std::pair<int, int>{0, 0})) << "the announcement is still due";
    EXPECT_TRUE(ticks_->ticks().back().ready_mode);

    manager_->pending_announcements.remove(key_);
    run_until(8500ms);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 2s, 2s, 4s, 6s, 8s})) << "at once, then every 2 s";
    EXPECT_EQ(listener_->routes_ready(), (std::pair<int, int>{1, 1}));

    connection->channel_view.transport->close();
    run_until(16s);
    EXPECT_EQ(tick_offsets(), (std::vector<rt::Duration>{0s, 2s, 2s, 4s, 6s, 8s, 10s, 10s, 15s}))
        << "back to every 5 s once the relay is lost";
    EXPECT_FALSE(ticks_->ticks().back().ready_mode);
    EXPECT_EQ(manager_->circuits->circuits.size(), 0u) << "its circuit went with its first relay";

    ASSERT_TRUE(live_relay(relay));
    attached_circuit(relay);
    manager_->routes_changed.notify_one();
    run_until(17s);
    EXPECT_EQ(listener_->routes_ready(), (std::pair<int, int>{2, 2}));
    EXPECT_TRUE(ticks_->ticks().back().ready_mode);
}

TEST_F(NetworkSchedulerTest, NoDiscoveryStateIsReportedWithEnoughCircuitsAndRelays) {
    start();
    for (std::uint32_t r = 0; r < 3; ++r) {
        const std::string relay = test::numbered_identity(70 + r)->text();
        ASSERT_TRUE(live_relay(relay));
        attached_circuit(relay);
    }
    run_until(100s);
    ASSERT_GE(ticks_->ticks().size(), 20u);
    EXPECT_EQ(manager_->circuits->circuits.size(), 3u);
    EXPECT_EQ(logs_containing("Discovery State"), 0u);
}

TEST_F(NetworkSchedulerTest, WithNoIdentityTicksRunAndNothingIsContacted) {
    start(0, false);
    run_until(20s);
    EXPECT_EQ(ticks_->ticks().size(), 5u);
    EXPECT_EQ(manager_->circuits->circuits.size(), 0u);
    EXPECT_TRUE(manager_->connecting_relays.empty());
}

}  // namespace
}  // namespace korvane::corvat::network::scheduler
