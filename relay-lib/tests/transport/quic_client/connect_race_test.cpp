// The staggered connection race against test relays on loopback that
// answer, stay silent or refuse, with the stagger timed by a manual clock:
// the test moves the clock and watches which relay the next attempt reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "support/quic_client_peers.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::eventually;
using test::reached;
using test::stays_false;
using test::udp_address;
using testbed::net::SocketAddress;

using RaceResult = std::expected<void, AnyError>;

rt::Task<RaceResult> run_race(RelayQuicClient* client, std::vector<udp::endpoint> addresses,
                              std::shared_ptr<rt::Clock> clock) {
    co_return co_await connect_relay_addresses(*client, std::move(addresses), std::move(clock));
}

rt::Task<bool> make_client(std::optional<RelayQuicClient>* out) {
    auto client = create_relay_quic_client(builtin_default_quic_settings());
    if (!client) co_return false;
    out->emplace(std::move(*client));
    co_return true;
}

// Where `connect_relay` connected to; the error text otherwise.
rt::Task<std::expected<udp::endpoint, std::string>> connect_to_host(std::string host) {
    auto client = co_await connect_relay(builtin_default_quic_settings(), std::move(host));
    if (!client) co_return std::unexpected(client.error().message());
    co_return client->connection->connection_remote_address();
}

std::size_t live_connections(const quic::endpoint_driver::QuicEndpoint& endpoint) {
    auto& shared = endpoint.shared();
    std::lock_guard lock(shared.mutex);
    return shared.state.connection_senders.size();
}

class ConnectRace : public ::testing::Test {
protected:
    ConnectRace() {
        auto made = runtime_.block_on(make_client(&client_));
        EXPECT_TRUE(made && *made);
    }
    ~ConnectRace() override {
        race_.reset();
        client_.reset();
        runtime_.shutdown();
    }

    void start(std::vector<udp::endpoint> addresses) {
        race_.emplace(runtime_.spawn(run_race(&*client_, std::move(addresses), clock_)));
    }
    RaceResult finish() {
        auto joined = runtime_.block_on(race_->join());
        EXPECT_TRUE(joined && *joined);
        return std::move(**joined);
    }

    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "connect-race-test")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::optional<RelayQuicClient> client_;
    std::optional<rt::JoinHandle<RaceResult>> race_;
};

TEST_F(ConnectRace, SilentAddressesStartAQuarterSecondApartAndDroppingTheCallEndsThem) {
    auto first = test::silent_relay();
    auto second = test::silent_relay();
    auto third = test::silent_relay();
    ASSERT_TRUE(first && second && third);
    const std::size_t tasks_before = runtime_.handle().live_tasks();
    start({udp_address(first->address()), udp_address(second->address()), udp_address(third->address())});

    ASSERT_TRUE(eventually([&] { return reached(*first); }));
    EXPECT_TRUE(stays_false([&] { return reached(*second); }));
    clock_->advance(249ms);
    EXPECT_TRUE(stays_false([&] { return reached(*second); }, 50ms));
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return reached(*second); }));
    EXPECT_TRUE(stays_false([&] { return reached(*third); }));
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return reached(*third); }));
    EXPECT_EQ(live_connections(*client_->endpoint), 3u);

    // Dropping the call aborts every attempt and leaves the client as it was.
    race_->abort();
    auto joined = runtime_.block_on(race_->join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_TRUE(joined->error().is_cancelled());
    EXPECT_TRUE(eventually([&] { return live_connections(*client_->endpoint) == 0; }));
    EXPECT_TRUE(eventually([&] { return runtime_.handle().live_tasks() == tasks_before; }))
        << runtime_.handle().live_tasks() << " tasks, " << tasks_before << " before the race";
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_FALSE(client_->connection);
}

TEST_F(ConnectRace, AnImmediateFailureStartsTheNextAttemptAtOnce) {
    auto refusing = test::refusing_relay("not today");
    auto silent = test::silent_relay();
    ASSERT_TRUE(refusing && silent);
    start({udp_address(refusing->address()), udp_address(silent->address())});
    // The clock never moves.
    EXPECT_TRUE(eventually([&] { return reached(*silent); }));
    race_->abort();
}

TEST_F(ConnectRace, TheNewestFailureIsReported) {
    auto first = test::refusing_relay("first refusal");
    auto second = test::refusing_relay("second refusal");
    ASSERT_TRUE(first && second);
    start({udp_address(first->address()), udp_address(second->address())});
    const RaceResult result = finish();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr("second refusal"));
    EXPECT_FALSE(client_->connection);
}

TEST_F(ConnectRace, OwnFamilyFirstAndAnIpv6WinnerLeavesTheClientOnItsNewEndpoint) {
    auto v6a = test::silent_relay(SocketAddress::loopback_v6());
    auto v4a = test::silent_relay();
    auto v6b = test::start_relay({}, SocketAddress::loopback_v6());
    auto v4b = test::silent_relay();
    ASSERT_TRUE(v6a && v4a && v6b && v4b);
    const quic::endpoint_driver::QuicEndpoint ipv4_endpoint(*client_->endpoint);
    start({udp_address(v6a->address()), udp_address(v4a->address()), udp_address(v6b->address()),
           udp_address(v4b->address())});

    const auto others_quiet = [&](std::initializer_list<testbed::relay::TestRelay*> relays) {
        return stays_false([&] {
            for (auto* relay : relays)
                if (reached(*relay)) return true;
            return false;
        });
    };
    ASSERT_TRUE(eventually([&] { return reached(*v4a); }));
    EXPECT_TRUE(others_quiet({v4b.get(), v6a.get(), v6b.get()}));
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return reached(*v4b); }));
    EXPECT_TRUE(others_quiet({v6a.get(), v6b.get()}));
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return reached(*v6a); }));
    EXPECT_TRUE(others_quiet({v6b.get()}));
    clock_->advance(250ms);

    const RaceResult result = finish();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(client_->connection);
    EXPECT_EQ(client_->connection->connection_remote_address(), udp_address(v6b->address()));
    const auto local = client_->endpoint->endpoint_local_address();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->address().is_v6());
    // The attempts on the IPv4 endpoint were aborted.
    EXPECT_TRUE(eventually([&] { return live_connections(ipv4_endpoint) == 0; }));
}

TEST_F(ConnectRace, TheThirdSucceedingAbortsTheFirstTwo) {
    auto first = test::silent_relay();
    auto second = test::silent_relay();
    auto third = test::start_relay();
    ASSERT_TRUE(first && second && third);
    start({udp_address(first->address()), udp_address(second->address()), udp_address(third->address())});
    ASSERT_TRUE(eventually([&] { return reached(*first); }));
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] { return reached(*second); }));
    clock_->advance(250ms);

    const RaceResult result = finish();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(client_->connection->connection_remote_address(), udp_address(third->address()));
    EXPECT_TRUE(relay_connection_is_open(*client_));
    EXPECT_TRUE(eventually([&] { return live_connections(*client_->endpoint) == 1; }));
}

TEST_F(ConnectRace, AnEmptyListFailsAtOnce) {
    start({});
    const RaceResult result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Could not connect to any address");
}

TEST(ConnectRelay, HostTextsAsAddressesAndNames) {
    auto v4 = test::start_relay();
    auto v6 = test::start_relay({}, SocketAddress::loopback_v6());
    ASSERT_TRUE(v4 && v6);
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "connect-relay-test"));
    const std::string v4_port = std::to_string(v4->address().port());
    const struct {
        std::string host;
        const testbed::relay::TestRelay* relay;
    } rows[] = {
        {"127.0.0.1:" + v4_port, v4.get()},
        {"[::1]:" + std::to_string(v6->address().port()), v6.get()},
        // Names go to the system resolver; IPv4 is tried first.
        {"localhost:" + v4_port, v4.get()},
    };
    for (const auto& row : rows) {
        auto connected = runtime.block_on(connect_to_host(row.host));
        ASSERT_TRUE(connected) << row.host;
        ASSERT_TRUE(*connected) << row.host << ": " << connected->error();
        EXPECT_EQ(**connected, udp_address(row.relay->address())) << row.host;
    }
    runtime.shutdown();
}

}  // namespace
}  // namespace korvane::relay::transport
