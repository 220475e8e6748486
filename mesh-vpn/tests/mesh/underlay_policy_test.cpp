// The underlay policy and the event observer: route containment, the real
// system resolver on host names and address literals with the requested
// routes filtering its answers, the hook, a connect without a resolve, and
// what each relay event does to the failure table, the status hub and the
// relay-connection notifier.
#include "mesh_vpn/mesh/engine/underlay_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/engine/engine_observer.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "testbed/relay/test_relay.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
namespace events = corvat::events;
using platform::records::IpNetwork;

IpNetwork network(std::string_view text) {
    auto parsed = platform::records::parse_ip_network(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpNetwork{});
}

asio::ip::address address(std::string_view text) {
    return asio::ip::make_address(std::string(text));
}

TEST(RouteContainment, OnlyANonEmptyPrefixOfTheSameFamilyContains) {
    const struct Row {
        const char* route;
        const char* address;
        bool inside;
    } rows[] = {
        {"0.0.0.0/0", "10.1.2.3", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.2/31", "10.1.2.3", true},
        {"10.1.2.0/30", "10.1.2.4", false},
        {"192.168.0.0/17", "192.168.127.1", true},
        {"192.168.0.0/17", "192.168.128.1", false},
        {"::/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", false},
        {"::ffff:0:0/96", "10.1.2.3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.address);
        EXPECT_EQ(route_contains(network(row.route), address(row.address)), row.inside);
    }
}

class UnderlayPolicyTest : public ::testing::Test {
protected:
    std::shared_ptr<UnderlayPolicy> policy(std::vector<IpNetwork> routes,
                                           std::shared_ptr<const UnderlayHook> hook = {}) {
        return std::make_shared<UnderlayPolicy>(std::move(routes), availability_rx_, signal_, std::move(hook),
                                                rt::system_clock());
    }
    std::expected<void, std::string> resolve(UnderlayPolicy& p, std::string relay) {
        return runtime_.block_on(p.prepare_underlay(std::move(relay))).value();
    }
    static std::vector<std::string> texts(const std::optional<std::vector<asio::ip::udp::endpoint>>& addresses) {
        std::vector<std::string> out;
        if (addresses)
            for (const auto& a : *addresses)
                out.push_back(a.address().to_string() + " " + std::to_string(a.port()));
        return out;
    }

    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "underlay-test")};
    std::shared_ptr<RelaySignal> signal_ = std::make_shared<RelaySignal>();
    std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> availability_ = rt::watch::channel(false);
    rt::watch::Receiver<bool> availability_rx_ = availability_.second;
};

TEST_F(UnderlayPolicyTest, TheSystemResolverAnswersAreFilteredByTheRequestedRoutes) {
    auto gateway = policy({});
    ASSERT_TRUE(resolve(*gateway, "127.0.0.1:4433"));
    EXPECT_EQ(texts(gateway->resolved_addresses("127.0.0.1:4433")), (std::vector<std::string>{"127.0.0.1 4433"}));
    ASSERT_TRUE(resolve(*gateway, "[::1]:4434"));
    EXPECT_EQ(texts(gateway->resolved_addresses("[::1]:4434")), (std::vector<std::string>{"::1 4434"}));
    ASSERT_TRUE(resolve(*gateway, "localhost:4435"));
    const auto local = texts(gateway->resolved_addresses("localhost:4435"));
    EXPECT_NE(std::ranges::find(local, "127.0.0.1 4435"), local.end());

    // A default route stops nothing; a route over loopback stops its
    // addresses, and with both families covered nothing is left.
    auto full_tunnel = policy({network("0.0.0.0/0"), network("::/0")});
    EXPECT_TRUE(resolve(*full_tunnel, "127.0.0.1:4433"));
    auto v4_loopback = policy({network("127.0.0.0/8")});
    const auto refused = resolve(*v4_loopback, "127.0.0.1:4433");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "no permitted underlay address for 127.0.0.1:4433; resolved addresses overlap a "
              "requested tunnel route");
    EXPECT_FALSE(v4_loopback->resolved_addresses("127.0.0.1:4433"));
    if (resolve(*v4_loopback, "localhost:4435")) {
        for (const auto& kept : texts(v4_loopback->resolved_addresses("localhost:4435")))
            EXPECT_EQ(kept.rfind("127.", 0), std::string::npos) << kept;
    }
    auto both = policy({network("127.0.0.0/8"), network("::1/128")});
    const auto none = resolve(*both, "localhost:4435");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("no permitted underlay address for localhost:4435"), std::string::npos);

    const auto unresolvable = resolve(*gateway, "no-port-here");
    ASSERT_FALSE(unresolvable);
    EXPECT_FALSE(unresolvable.error().empty());
}

TEST_F(UnderlayPolicyTest, TheHookSeesThePermittedAddressesAndItsRefusalStoresNothing) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto hook = std::make_shared<const UnderlayHook>(
        [seen, refuse](std::vector<asio::ip::udp::endpoint> addresses) -> rt::Task<std::expected<void, std::string>> {
            for (const auto& a : addresses)
                seen->push_back(a.address().to_string());
            if (refuse->load()) co_return std::unexpected(std::string("route to relay failed"));
            co_return std::expected<void, std::string>{};
        });
    auto p = policy({network("10.0.0.0/8")}, hook);
    ASSERT_TRUE(resolve(*p, "192.0.2.7:4433"));
    EXPECT_EQ(*seen, std::vector<std::string>{"192.0.2.7"});
    EXPECT_TRUE(p->resolved_addresses("192.0.2.7:4433"));

    refuse->store(true);
    const auto failed = resolve(*p, "192.0.2.8:4433");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "route to relay failed");
    EXPECT_FALSE(p->resolved_addresses("192.0.2.8:4433"));
    EXPECT_FALSE(resolve(*p, "10.9.9.9:4433")) << "the hook never sees a refused address";
    EXPECT_EQ(seen->size(), 2u);
}

TEST_F(UnderlayPolicyTest, AConnectNeedsItsOwnResolveAndTheFirstRelayIsNeverHeld) {
    auto p = policy({});
    // The outcome as a text: the error, or "connected".
    auto connect = [&](std::string relay) {
        return runtime_
            .block_on([](std::shared_ptr<UnderlayPolicy> policy, std::string relay) -> rt::Task<std::string> {
                auto connecting = policy->connect(std::move(relay), nullptr);
                auto connected = co_await std::move(connecting);
                co_return connected ? std::string("connected") : connected.error();
            }(p, std::move(relay)))
            .value();
    };
    EXPECT_EQ(connect("127.0.0.1:4433"), "relay underlay for 127.0.0.1:4433 was not prepared");
    // Without a manager (or before any relay connected) nothing is held,
    // whatever the watch says.
    EXPECT_FALSE(p->relay_held());
    EXPECT_EQ(signal_->connected_relays(), 0u);
}

// The outcome of a connect through the policy: the client, or the error.
rt::Task<std::expected<std::shared_ptr<corvat::network::connection::RelayTransport>, std::string>> connect_through(
    std::shared_ptr<UnderlayPolicy> policy, std::string relay) {
    auto config = std::make_shared<relay::config::NetworkConfig>();
    config->quic = relay::transport::builtin_default_quic_settings();
    auto connecting = policy->connect(std::move(relay), std::move(config));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::make_shared<corvat::network::connection::RelayTransport>(std::move(*connected));
}

TEST_F(UnderlayPolicyTest, ARelayConnectsThroughThePolicyAndFurtherRelaysWaitWhileTheSessionIsUnsettled) {
    auto answering = testbed::relay::TestRelay::start({});
    testbed::relay::RelayOptions silent_options;
    silent_options.scenario.silence = testbed::server::Silence::FromFirstInitial;
    auto silent = testbed::relay::TestRelay::start(std::move(silent_options));
    ASSERT_TRUE(answering && silent);
    const std::string first = (*answering)->address().to_string();
    const std::string second = (*silent)->address().to_string();
    auto manager = corvat::network::create_network_manager(corvat::network::NetworkOptions{}, runtime_.handle());
    signal_->set_manager(manager);
    auto p = policy({network("10.0.0.0/8")});

    // The first relay is never held, and the address it reached is kept.
    ASSERT_TRUE(resolve(*p, first));
    auto transport = runtime_.block_on(connect_through(p, first)).value();
    ASSERT_TRUE(transport) << transport.error();
    const auto reached = p->prepared_address(first);
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->address().to_string() + ":" + std::to_string(reached->port()), first);
    EXPECT_FALSE(p->resolved_addresses(first)) << "a connect takes the resolved entry";

    auto connection = std::make_shared<corvat::network::connection::RelayConnection>();
    connection->channel_view.connection = first;
    connection->channel_view.transport = *transport;
    manager->relay_connections->insert(first, connection);
    ASSERT_EQ(signal_->connected_relays(), 1u);

    // One relay connected and the session not settled: the next one waits.
    EXPECT_TRUE(p->relay_held());
    EXPECT_EQ(resolve(*p, second).error(), kRelayHeldText);
    availability_.first.send_replace(true);
    ASSERT_TRUE(resolve(*p, second));

    // A connect under way is abandoned once a relay event finds the hold.
    auto attempt = runtime_.spawn(connect_through(p, second));
    for (int i = 0; i < 5000 && (*silent)->ignored_datagrams() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT((*silent)->ignored_datagrams(), 0u) << "the attempt reached the relay";
    availability_.first.send_replace(false);
    signal_->relay_connections.notify_waiters();
    auto abandoned = runtime_.block_on(attempt.join()).value().value();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), kRelayHeldText);
    EXPECT_FALSE(p->prepared_address(second));

    manager->relay_connections->clear();
}

class EngineObserverTest : public ::testing::Test {
protected:
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    std::shared_ptr<RelaySignal> signal_ = std::make_shared<RelaySignal>();
    EngineObserver observer_{hub_, signal_};
};

TEST_F(EngineObserverTest, TheLatestFailurePerRelayFeedsTheDiagnosticsUntilTheRelayConnects) {
    EXPECT_EQ(observer_.relay_attempt_diagnostics(), "relay attempts produced no diagnostic");
    observer_.on_event(events::RelayConnectFailed{.relay = "relay-b:1", .error = "timed out"});
    observer_.on_event(events::RelayConnectFailed{.relay = "relay-a:1", .error = "refused"});
    observer_.on_event(events::RelayConnectFailed{.relay = "relay-a:1", .error = "reset"});
    EXPECT_EQ(observer_.relay_attempt_diagnostics(), "relay-a:1 (reset), relay-b:1 (timed out)");
    observer_.on_event(events::RelayConnected{.relay = "relay-a:1"});
    EXPECT_EQ(observer_.relay_attempt_diagnostics(), "relay-b:1 (timed out)");
}

TEST_F(EngineObserverTest, RelayEventsKeepTheHubsObservationsAndEveryEventWakesTheNotifier) {
    platform::logging::TestSink sink("mesh_vpn::mesh::engine=debug");
    telemetry::set_relay_observation_capacity(*hub_, 2);
    observer_.on_event(events::RelayConnected{.relay = "relay-a:1"});
    EXPECT_TRUE(telemetry::read_relay_observations(*hub_).observed("relay-a:1"));

    relay::api::BandwidthAssignmentRecord assignment{};
    assignment.total_bytes_per_second = 1000;
    assignment.upload_bytes_per_second = 400;
    assignment.download_bytes_per_second = 600;
    assignment.generation = 3;
    assignment.work_quantum_bytes = 4096;
    assignment.note.code = 2;
    observer_.on_event(events::BandwidthAssigned{.relay = "relay-a:1", .assignment = assignment});
    const auto observation = telemetry::read_relay_observations(*hub_).observation("relay-a:1");
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->assignment_class, 2);
    ASSERT_EQ(sink.count(kEngineLogTarget, "VPN bandwidth assignment changed"), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != "VPN bandwidth assignment changed") continue;
        EXPECT_EQ(event.field("assigned_bytes_per_second"), "1000");
        EXPECT_EQ(event.field("download_bytes_per_second"), "600");
        EXPECT_EQ(event.field("assignment_generation"), "3");
        EXPECT_TRUE(event.field("required_pow_work"));
    }

    observer_.on_event(events::AllRelaysLost{.relay = "relay-a:1"});
    EXPECT_FALSE(telemetry::read_relay_observations(*hub_).observed("relay-a:1"));

    rt::Runtime runtime(rt::Runtime::multi_thread(1, "observer-test"));
    auto woken = std::make_shared<std::atomic<int>>(0);
    auto waiter = runtime.spawn(
        [](std::shared_ptr<RelaySignal> signal, std::shared_ptr<std::atomic<int>> woken) -> rt::Task<void> {
            auto next = signal->relay_connections.subscribe();
            woken->fetch_add(1);
            co_await next.wait();
            woken->fetch_add(1);
        }(signal_, woken));
    while (woken->load() == 0)
        std::this_thread::yield();
    observer_.on_log("announcement started");
    ASSERT_TRUE(runtime.block_on(waiter.join()));
    EXPECT_EQ(woken->load(), 2);
    EXPECT_EQ(sink.count(kEngineLogTarget, "VPN network engine"), 1u);
}

TEST_F(EngineObserverTest, TheHubsObserversHearOfTheRelayCountOnlyWhenItChanged) {
    auto notified = std::make_shared<std::atomic<int>>(0);
    telemetry::set_status_observer(*hub_, [notified] { notified->fetch_add(1); });
    telemetry::set_connected_relay_count(*hub_, 3);
    const int before = notified->load();
    observer_.on_routes_ready();  // no manager: the count becomes 0
    EXPECT_EQ(notified->load(), before + 1);
    EXPECT_EQ(telemetry::read_status_snapshot(*hub_).connected_relays, 0u);
    observer_.on_routes_ready();
    observer_.on_delivery_status({}, events::DeliveryStatus::Complete);
    EXPECT_EQ(notified->load(), before + 1);
    EXPECT_EQ(observer_.on_packet_dropped(), 0);
    EXPECT_EQ(telemetry::read_status_snapshot(*hub_).packets_dropped, 1u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
