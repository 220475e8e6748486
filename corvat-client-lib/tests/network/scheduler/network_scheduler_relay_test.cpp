// Two network managers, each with its scheduler, against one and then two
// level-2 test relays on UDP loopback, on a two-worker runtime and a shared
// manual clock that the test moves on in small steps while the network
// works in real time: each manager connects its relays, builds and
// verifies circuits and tells its identity once that its routes are
// ready; the shutdown then leaves nothing of it running or open. The
// relays' answers to circuit set-up rounds are handed to the circuit pool
// by a small reader per connection here, as the relay stream receiver
// will.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/scheduler/network_scheduler.hpp"
#include "corvat/network/shutdown/network_shutdown.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/network_manager_fixture.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::corvat::network::scheduler {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// The inodes of the UDP sockets this process holds open.
std::size_t open_udp_sockets() {
    // The kernel's UDP tables also list sockets of other processes, so their inodes are matched
    // against the socket links of this process's own descriptors.
    std::unordered_set<std::string> udp;
    // IPv4 and IPv6 sockets are listed in separate tables.
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            // The inode is the tenth field, so the loop overwrites the earlier ones and leaves it
            // in the variable.
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            udp.insert(field);
        }
    }
    std::size_t held = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // The call does not terminate the text it writes, so its length is taken from the
            // return value.
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<std::size_t>(n));
            // A socket link reads like "socket:[12345]". That is 14 characters, so the part from
            // position 8 with length 14 - 9 = 5 is "12345".
            if (link.starts_with("socket:[") && udp.contains(link.substr(8, link.size() - 9))) ++held;
        }
        closedir(fds);
    }
    return held;
}

// Readiness reaches a listener in two ways, as an event and as a direct call, and each is counted
// apart so that a double of either shows. The counters are atomic because the test thread reads
// them while the runtime's workers run.
class ReadyCounter final : public events::NetworkEventListener {
public:
    bool on_message(events::InboundMessage) override { return false; }
    void on_data(events::ReceivedData) override {}
    void on_event(const events::NetworkEvent& event) override {
        if (std::holds_alternative<events::RoutesReady>(event)) ++events_;
    }
    void on_log(const std::string&) override {}
    void on_delivery_status(std::span<const std::uint8_t>, events::DeliveryStatus) override {}
    void on_routes_ready() override { ++calls_; }

    std::atomic<int> events_{0};
    std::atomic<int> calls_{0};
};

class NullHub final : public shutdown::StatusHub {
public:
    shutdown::StatusSnapshot read_status_snapshot() const override { return {}; }
    void set_status_counter(std::uint64_t) override {}
};

// Hands every set-up answer the relay sends on the connection to the pool.
rt::Task<void> answer_setups(quic::driver::QuicConnectionHandle connection,
                             std::shared_ptr<relay::circuit::CircuitManager> circuits) {
    // One reader serves one connection for its whole life: it ends when no further stream can be
    // accepted, while a stream that fails to read is skipped. Both parameters are values, so the
    // coroutine keeps them after the spawning call has returned.
    for (;;) {
        auto stream = co_await connection.accept_uni_stream();
        if (!stream) co_return;
        auto message = co_await stream->read_stream_to_end(relay::protocol::kMaxStreamBytes);
        if (message) (void)relay::test::hand_setup_answer(*circuits, *message);
    }
}

// One manager under test with what the test needs to follow it. The set holds the ids of
// connections that already have an answer reader.
struct Engine {
    std::shared_ptr<NetworkManager> manager;
    std::string key;
    std::shared_ptr<ReadyCounter> listener = std::make_shared<ReadyCounter>();
    std::set<std::uint64_t> answered;
};

class SchedulerOverRelaysTest : public ::testing::TestWithParam<std::size_t> {
protected:
    SchedulerOverRelaysTest() {
        for (std::size_t i = 0; i < GetParam(); ++i) {
            testbed::relay_node::QuicRelayOptions options;
            // Each relay gets its own seed, 181 for the first and 182 for the second.
            options.node.seed.fill(static_cast<std::uint8_t>(181 + i));
            options.node.assignment = test::pacing_assignment();
            options.node.difficulty = test::kCheapProof;
            auto started = testbed::relay_node::QuicRelay::start(std::move(options));
            // A constructor cannot use the fatal assertions, so a relay that fails to start is
            // recorded and left out; the test compares the count before it goes on.
            EXPECT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
            if (started) relays_.push_back(std::move(*started));
        }
    }

    ~SchedulerOverRelaysTest() override {
        // Matters when a test stops early. Managers already moved into a stop record are null here
        // and are skipped; the others are told to shut down before their connections are closed.
        for (Engine& engine : engines_) {
            if (!engine.manager) continue;
            engine.manager->shutdown.send_replace(true);
            close_relay_connections(*engine.manager);
        }
        for (auto& pump : pumps_)
            pump.abort();
    }

    void add_engine(std::uint32_t identity) {
        // A copy, so that the QUIC settings change for this manager and not in the shared test
        // configuration.
        auto config = std::make_shared<relay::config::NetworkConfig>(*test::test_network_config());
        config->quic = relay::transport::builtin_default_quic_settings();
        NetworkOptions options;
        options.network_config = std::move(config);
        // Short against the test's closing wait: 10 s of clock leave room for about five more
        // ticks, in which a repeated notice would show.
        options.ready_tick_period = 2s;
        for (const auto& relay : relays_)
            options.seed_relays.push_back(relay->address().to_string());
        // Set to the number of seeds, so the scheduler aims to connect all of them.
        options.target_relay_count = relays_.size();
        // The reference holds only until the vector grows again, so it must not outlive this call.
        Engine& engine = engines_.emplace_back();
        engine.manager = create_network_manager(std::move(options), runtime_.handle(), clock_);
        // The identity and its listener are registered before the scheduler starts, so its first
        // round already finds them.
        engine.key = register_local_identity(*engine.manager, test::numbered_identity(identity), engine.listener);
        start_circuit_scheduler(engine.manager);
    }

    // Starts a set-up answer reader on every new connection.
    void pump() {
        for (Engine& engine : engines_) {
            if (!engine.manager) continue;
            engine.manager->relay_connections->for_each([&](const std::string&, const auto& connection) {
                const auto& transport = connection->channel_view.transport;
                const auto handle = transport ? transport->connection() : std::nullopt;
                // The return leaves just this callback, and the walk goes on. A connection without
                // a handle is not recorded, so a later round can still pick it up; an id already
                // in the set has its reader.
                if (!handle || !engine.answered.insert(handle->stable_connection_id()).second) return;
                pumps_.push_back(runtime_.spawn(answer_setups(*handle, engine.manager->circuits)));
            });
        }
    }

    // Moves the clock on in 100 ms steps, letting the network work in
    // between, until `ready` holds or the clock moved `budget`.
    bool drive_until(const std::function<bool()>& ready, rt::Duration budget) {
        // The deadline is on the manual clock, while each step also sleeps 3 ms of real time. A
        // budget of 10 s is thus 100 steps and at least 0.3 s real. Readiness is tested before the
        // deadline, so a condition met on the last step still counts.
        const rt::Instant end = clock_->now() + budget;
        for (;;) {
            pump();
            if (ready()) return true;
            if (clock_->now() >= end) return false;
            std::this_thread::sleep_for(3ms);
            clock_->advance(100ms);
        }
    }

    // Verified circuits, one through each relay.
    bool verified_through_every_relay(const NetworkManager& manager) const {
        // Relays are collected in a set, so two circuits through the same relay count once: with
        // two relays that gives 1, not 2, and the check fails. The size test guards the access to
        // the second node, which is the first relay after the owner.
        std::set<std::string> first_relays;
        for (const auto& id : manager.circuits->circuits.keys()) {
            const auto path = relay::circuit::circuit_route(*manager.circuits, id);
            if (path && path->size() >= 2 && relay::circuit::circuit_has_session(*manager.circuits, id))
                first_relays.insert((*path)[1].identity);
        }
        return first_relays.size() == relays_.size();
    }

    // Declared first and therefore destroyed last, after the join handles, managers and relays
    // below that depend on it.
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "scheduler-relays")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::vector<std::unique_ptr<testbed::relay_node::QuicRelay>> relays_;
    std::vector<Engine> engines_;
    std::vector<rt::JoinHandle<void>> pumps_;
};

TEST_P(SchedulerOverRelaysTest, BothManagersGetVerifiedCircuitsAndStopCleanly) {
    ASSERT_EQ(relays_.size(), GetParam());
    // Taken with the relays already running and no manager created, so the relays' own sockets are
    // part of the baseline.
    const std::size_t sockets_before = open_udp_sockets();
    add_engine(41);
    add_engine(42);

    const bool connected = drive_until(
        [&] {
            return std::ranges::all_of(engines_, [&](const Engine& e) {
                return distinct_connected_relays(*e.manager).size() == relays_.size();
            });
        },
        30s);
    ASSERT_TRUE(connected) << "each manager connects every seed relay";
    const bool verified = drive_until(
        [&] {
            return std::ranges::all_of(engines_,
                                       [&](const Engine& e) { return verified_through_every_relay(*e.manager); });
        },
        60s);
    ASSERT_TRUE(verified) << "each manager verifies a circuit through every relay";
    for (const Engine& engine : engines_) {
        for (const auto& id : engine.manager->circuits->circuits.keys()) {
            const auto path = relay::circuit::circuit_route(*engine.manager->circuits, id);
            ASSERT_TRUE(path);
            EXPECT_EQ(path->front().identity, engine.key) << "every circuit is its owner's";
        }
    }
    ASSERT_TRUE(drive_until(
        [&] { return std::ranges::all_of(engines_, [](const Engine& e) { return e.listener->calls_.load() >= 1; }); },
        10s));
    // More ticks change nothing: each identity was told once.
    ASSERT_FALSE(drive_until([] { return false; }, 10s));
    for (const Engine& engine : engines_) {
        EXPECT_EQ(engine.listener->events_.load(), 1) << engine.key;
        EXPECT_EQ(engine.listener->calls_.load(), 1) << engine.key;
    }

    for (Engine& engine : engines_) {
        // The weak pointer must be taken before the move below empties the engine's pointer. From
        // then on the record holds the test's strong reference and hands it to the shutdown.
        const std::weak_ptr<NetworkManager> weak = engine.manager;
        shutdown::NetworkStopRecord record{
            .manager = std::move(engine.manager),
            .identity = engine.key,
            .cancellation = {},
            .tasks = std::make_shared<shutdown::EngineTaskList>(),
            .status_hub = std::make_shared<NullHub>(),
        };
        ASSERT_TRUE(runtime_.block_on(shutdown::run_network_shutdown(std::move(record))));
        EXPECT_TRUE(test::eventually([&] { return weak.expired(); })) << "the last strong reference is gone";
    }
    // The readers are joined, not aborted. Each returns only when its connection accepts no more
    // streams, so a join that completes also shows that the connection has ended.
    for (auto& pump : pumps_)
        EXPECT_TRUE(runtime_.block_on(pump.join()).has_value()) << "the readers end with their connections";
    // Leaves the destructor no handles to abort.
    pumps_.clear();
    EXPECT_TRUE(test::eventually([&] { return runtime_.handle().live_tasks() == 0; }))
        << runtime_.handle().live_tasks() << " tasks left";
    // Polled, since sockets may close a little after the shutdown has returned; the count must
    // come back exactly to the baseline.
    EXPECT_TRUE(test::eventually([&] { return open_udp_sockets() == sockets_before; }))
        << open_udp_sockets() << " UDP sockets, " << sockets_before << " before";
}

// Runs the whole test once per relay count; the second run is the one that needs circuits through
// different relays.
INSTANTIATE_TEST_SUITE_P(Relays, SchedulerOverRelaysTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 1 ? std::string("OneRelay") : std::string("TwoRelays");
                         });

}  // namespace
}  // namespace korvane::corvat::network::scheduler
