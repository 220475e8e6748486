// The relay stream receiver against the level-2 test relay on UDP loopback:
// streams the relay opens at once, at the size limit, stalled, reset, under
// either protocol; the relay's end and the manager's shutdown; and the
// relay's peer notices that let one client route to another. Time limits
// run on the manager's manual clock.

// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/receiver/relay_receiver.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/routing/route_graph.hpp"
#include "relay/wire/stream_batch.hpp"
#include "support/relay_receive_fixture.hpp"
#include "testbed/relay_node/quic_relay.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
using network::texts::short_text_prefix;

constexpr std::string_view kRejectedTooLong = "Incoming stream rejected: stream framing or size limit failed";
constexpr std::string_view kRejectedStalled = "Incoming stream rejected: stream read timed out";
// Filler bytes read whole reach the classification, which finds no envelope.
constexpr std::string_view kNotAnEnvelope = "SESSION DROP: Malformed session envelope: ";

// One client of one relay: a network manager on a runtime of its own with a
// manual clock, connected by its pool.
struct Client {
    explicit Client(const std::string& relay, std::uint32_t identity) {
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->quic = relay::transport::builtin_default_quic_settings();
        network::NetworkOptions options;
        options.network_config = std::move(config);
        options.seed_relays = {relay};
        options.target_relay_count = 1;
        manager = network::create_network_manager(std::move(options), runtime.handle(), clock);
        key = network::register_local_identity(*manager, numbered_identity(identity), listener);
    }
    ~Client() {
        manager->shutdown.send_replace(true);
        network::close_relay_connections(*manager);
        manager.reset();
    }
    bool connect() {
        network::pool::RelayStepState state;
        network::pool::maintain_relay_connections(manager, state);
        return eventually([&] {
            return manager->connecting_relays.empty() && network::distinct_connected_relays(*manager).size() == 1;
        });
    }
    std::size_t count(std::string_view line) const {
        const auto lines = listener->logs();
        return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
    }
    std::size_t count_prefix(std::string_view prefix) const {
        const auto lines = listener->logs();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    // The relays the route graph attaches `node` to: where routes to it go.
    std::vector<std::string> attachments(const std::string& node) {
        std::shared_lock guard(manager->circuits->route_graph_lock);
        return relay::routing::attached_relays(manager->circuits->route_graph, node);
    }

    platform::runtime::Runtime runtime{platform::runtime::Runtime::multi_thread(2, "receiver-test")};
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<network::NetworkManager> manager;
    std::string key;
};

class RelayReceiverTest : public ::testing::Test {
protected:
    void start_relay(std::vector<std::string> alpn = {std::string(relay::protocol::kSessionBatchAlpn)}) {
        testbed::relay_node::QuicRelayOptions options;
        options.node.seed.fill(171);
        options.node.assignment = pacing_assignment();
        options.node.difficulty = kCheapProof;
        options.scenario.alpn = std::move(alpn);
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        ASSERT_TRUE(started) << (started ? "" : testbed::relay::message(started.error()));
        relay_ = std::move(*started);
    }
    std::string address() const { return relay_->address().to_string(); }
    testbed::relay::TestRelay& transport() { return relay_->transport(); }

    // A stream of the relay's on the first connection.
    void open(std::vector<std::uint8_t> bytes, bool fin = true, bool bidirectional = false) {
        ASSERT_TRUE(transport().open_stream(0, bidirectional, std::move(bytes), fin));
    }
    // Moves the clock once `sleepers` tasks sleep on it.
    static bool advance_when_sleeping(Client& client, std::size_t sleepers, platform::runtime::Duration by) {
        if (!eventually([&] { return client.clock->sleepers() >= sleepers; })) return false;
        client.clock->advance(by);
        return true;
    }

    // The receiver ended: it reported its relay lost, and none of its tasks
    // is left (a spawn reaps the ended ones first).
    void expect_receiver_ended(Client& client) {
        const std::string relay = relay_->node().identity_text();
        ASSERT_TRUE(eventually([&] {
            return client.count(fmt::format("Relay {} disconnected; removed 0 dependent circuit(s)",
                                            short_text_prefix(relay))) == 1;
        })) << ::testing::PrintToString(client.listener->logs());
        EXPECT_TRUE(eventually([&] {
            client.manager->background_tasks.spawn([]() -> platform::runtime::Task<void> { co_return; }());
            return client.manager->background_tasks.size() <= 1;
        }));
    }

    std::unique_ptr<testbed::relay_node::QuicRelay> relay_;
};

std::vector<std::uint8_t> filler(std::size_t size) {
    return std::vector<std::uint8_t>(size, 0x42);
}

std::vector<std::uint8_t> two_member_batch() {
    const auto a = filler(60);
    const auto b = filler(70);
    const std::vector<std::span<const std::uint8_t>> members{a, b};
    const auto encoded = relay::wire::encode_stream_batch(members).value();
    return {encoded.bytes().begin(), encoded.bytes().end()};
}

TEST_F(RelayReceiverTest, SeventeenStreamsAtOnceHaveSixteenInWork) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    for (int i = 0; i < 16; ++i)
        open(filler(100), false);
    open(filler(7));
    // Sixteen reads wait for their streams' end; the complete seventeenth
    // stream waits for a place.
    ASSERT_TRUE(eventually([&] { return client.clock->sleepers() >= 16; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.count_prefix(kNotAnEnvelope), 0u);
    client.clock->advance(2s);
    EXPECT_TRUE(eventually([&] {
        return client.count(kRejectedStalled) == 16 && client.count_prefix(kNotAnEnvelope) == 1;
    })) << ::testing::PrintToString(client.listener->logs());
}

TEST_F(RelayReceiverTest, AStreamIsReadUpToTheLimitAndRefusedBeyondIt) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    open(filler(1'049'088));
    // Read whole and classified: no envelope of any kind.
    ASSERT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 1; }))
        << ::testing::PrintToString(client.listener->logs());
    open(filler(1'049'089));
    EXPECT_TRUE(eventually([&] { return client.count(kRejectedTooLong) == 1; }));
    EXPECT_EQ(client.count_prefix(kNotAnEnvelope), 1u);
}

TEST_F(RelayReceiverTest, AResetStreamIsRejected) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    const auto stream = transport().open_stream(0, false, filler(10), false);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(transport().reset_stream(0, *stream, 7));
    EXPECT_TRUE(eventually([&] { return client.count(kRejectedTooLong) == 1; }));
}

TEST_F(RelayReceiverTest, OnTheBatchProtocolABatchIsReadMemberByMemberAndRefusedOnABidirectionalStream) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    open(two_member_batch());
    // Each member on its own.
    ASSERT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 2; }))
        << ::testing::PrintToString(client.listener->logs()) << client.manager->events.counters->dropped.load() << " "
        << client.manager->events.counters->failed.load();
    open(two_member_batch(), true, true);
    EXPECT_TRUE(
        eventually([&] { return client.count("Incoming stream batch requires unidirectional delivery") == 1; }));
    // Seven bytes are no batch: one packet.
    open(filler(7));
    EXPECT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 3; }));
}

TEST_F(RelayReceiverTest, OnAnotherProtocolABatchIsOnePacket) {
    start_relay({std::string(relay::protocol::kSessionAlpn)});
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    const auto batch = two_member_batch();
    open(batch);
    // The whole stream is one packet.
    ASSERT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 1; }));
    open(filler(5));
    ASSERT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 2; }));
}

TEST_F(RelayReceiverTest, TheRelayClosingTheConnectionEndsTheReceiverAndReportsTheRelayLost) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(transport().close(0, true, 0, "bye"));
    expect_receiver_ended(client);
    EXPECT_TRUE(eventually([&] {
        const auto seen = client.listener->events();
        return std::ranges::any_of(seen,
                                   [](const auto& e) { return std::holds_alternative<events::AllRelaysLost>(e); });
    }));
    EXPECT_TRUE(client.manager->relay_connections->empty());
}

TEST_F(RelayReceiverTest, TheManagerShuttingDownEndsTheReceiverWhileStreamsAreInWork) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    // A stream left open keeps a reader at work, and one read whole has
    // been handled, so the receiver waits on every kind of event at once.
    open(filler(100), false);
    open(filler(5));
    ASSERT_TRUE(eventually([&] { return client.count_prefix(kNotAnEnvelope) == 1; }));
    client.manager->shutdown.send_replace(true);
    expect_receiver_ended(client);
}

TEST_F(RelayReceiverTest, TheRelaysNoticeOfAnotherClientLetsUsRouteToIt) {
    start_relay();
    Client a(address(), 1);
    ASSERT_TRUE(a.connect());
    Client b(address(), 2);
    ASSERT_TRUE(b.connect());
    const std::string relay = relay_->node().identity_text();
    EXPECT_TRUE(eventually([&] { return a.attachments(b.key) == std::vector<std::string>{relay}; }))
        << ::testing::PrintToString(a.listener->logs());
    // The event follows the graph change through the listener's queue.
    EXPECT_TRUE(eventually([&] {
        return a.count(fmt::format("Peer JOINED: Client {} addr=no-addr relay={}", short_text_prefix(b.key),
                                   short_text_prefix(relay))) == 1;
    })) << ::testing::PrintToString(a.listener->logs());
    // B heard of A when it attached.
    EXPECT_TRUE(eventually([&] { return b.attachments(a.key) == std::vector<std::string>{relay}; }));
}

TEST_F(RelayReceiverTest, NoticesSignedByAnotherOrRoutedAreRefusedOverTheWire) {
    start_relay();
    Client client(address(), 1);
    ASSERT_TRUE(client.connect());
    const auto stranger = identity_starting_with('s');
    const std::string peer = identity_starting_with('p')->text();
    const std::string relay = relay_->node().identity_text();
    const auto record = testbed::relay_node::node_record(peer, false, std::nullopt, relay);
    open(signed_envelope(*stranger, record, 25));
    open(signed_envelope(relay_->node().identity(), record, 25,
                         Routing{.target = client.key, .ttl = {}, .circuit_hop = {}, .circuit_proof = {}}));
    EXPECT_TRUE(eventually([&] {
        return client.count(
                   fmt::format("SECURITY: ignored PEER_JOINED signed by {} on a connection to {} (routed=false)",
                               short_text_prefix(stranger->text()), short_text_prefix(relay))) == 1 &&
               client.count(
                   fmt::format("SECURITY: ignored PEER_JOINED signed by {} on a connection to {} (routed=true)",
                               short_text_prefix(relay), short_text_prefix(relay))) == 1;
    })) << ::testing::PrintToString(client.listener->logs());
    EXPECT_TRUE(client.attachments(peer).empty());
}

}  // namespace
}  // namespace korvane::corvat::test
