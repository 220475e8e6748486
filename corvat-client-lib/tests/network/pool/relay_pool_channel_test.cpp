// The relay pool with the channel authentication, against two level-2 test
// relays on UDP loopback with the manager on a manual clock: both seeds
// connected and the identity confirmed on each, a relay refusing
// handshakes, a connect that ends after shutdown, an identity re-registered
// while it was confirmed, and the re-probe after a network change.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_pool_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <vector>

#include "corvat/client/relay_channel/relay_handshake.hpp"
#include "corvat/network/connected_relays.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
using testbed::relay_node::ScriptedOpening;

TEST_F(RelayPoolChannelTest, BothSeedsConnectAndConfirmTheIdentityOnEach) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    const std::string key = add_identity(40);
    ASSERT_TRUE(connect_both()) << ::testing::PrintToString(logs());
    const auto registered = [&](std::size_t relay) {
        return fmt::format("Relay {} connected; 1 identity route(s) confirmed", address(relay));
    };
    // The log lines reach the listener on their own, in order.
    ASSERT_TRUE(eventually([&] { return count_logs(registered(0)) == 1 && count_logs(registered(1)) == 1; }))
        << ::testing::PrintToString(logs());

    EXPECT_EQ(count_logs(fmt::format("[{}] Relays: 0/2. Connecting 2 available relay(s)", manager_->log_label)), 1u);
    std::vector<events::RelayConnected> expected;
    for (std::size_t relay = 0; relay < relays_.size(); ++relay) {
        SCOPED_TRACE(relay);
        const auto relay_connection = connection_of(relay);
        ASSERT_TRUE(relay_connection);
        const std::string relay_identity = node(relay).identity_text();
        EXPECT_EQ(manager_->relay_connections->get(relay_identity).value_or(nullptr), relay_connection);
        EXPECT_TRUE(network::relay_identity_view(*manager_, *relay_connection, key));
        const auto attached = node(relay).attached_clients();
        EXPECT_NE(std::ranges::find(attached, key), attached.end()) << "confirmed at the relay";
        EXPECT_EQ(links(key, relay_identity), 1u);
        EXPECT_EQ(links(relay_identity, key), 1u);
        EXPECT_FALSE(manager_->relay_failures->get(address(relay)));
        expected.push_back(events::RelayConnected{address(relay), relay_connection->connect_latency_ms});
    }
    EXPECT_FALSE(manager_->pending_announcements.contains(key));

    ASSERT_TRUE(eventually([&] { return relay_connected_events(0).size() >= 2; }));
    auto received = relay_connected_events(0);
    std::ranges::sort(received, {}, &events::RelayConnected::relay);
    std::ranges::sort(expected, {}, &events::RelayConnected::relay);
    EXPECT_EQ(received, expected) << "one per relay";
}

// The relay answers every handshake with nothing: a relay fault, counted.
TEST_F(RelayPoolChannelTest, ARelayRefusingHandshakesCountsRelayFailures) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    add_identity(41);
    node(1).set_answer_script(refuse);
    const std::string relay = address(1);
    for (std::uint32_t failure = 1; failure <= 2; ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_FALSE(runtime_.block_on(network::pool::establish_relay_connection(manager_, relay)).value_or(true));
        const std::string failed =
            fmt::format("Failed to connect {} (Relay failure #{}): relay handshake response is empty", relay, failure);
        EXPECT_TRUE(eventually([&] { return count_logs(failed) == 1; })) << ::testing::PrintToString(logs());
        const auto record = manager_->relay_failures->get(relay);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->failures, failure);
        EXPECT_TRUE(record->sticky) << "a relay fault";
        clock_->advance(2s);
    }
    EXPECT_FALSE(manager_->relay_connections->get(relay));
    EXPECT_TRUE(network::distinct_connected_relays(*manager_).empty());
}

// The network begins to stop while the relay answers the channel
// handshake: the connection is closed, neither registered nor a failure.
TEST_F(RelayPoolChannelTest, AConnectFinishingAfterShutdownIsClosedNotRegistered) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    add_identity(42);
    const auto manager = manager_;
    node(0).set_answer_script([manager](const ScriptedOpening& opening) {
        manager->shutdown.send_replace(true);
        return std::optional(opening.envelope);
    });
    const auto connected = runtime_.block_on(network::pool::establish_relay_connection(manager_, address(0)));
    ASSERT_TRUE(connected);
    EXPECT_FALSE(*connected);
    EXPECT_TRUE(manager_->relay_connections->empty());
    EXPECT_FALSE(manager_->relay_failures->get(address(0)));
    EXPECT_FALSE(manager_->known_relays.contains(address(0)));
    EXPECT_TRUE(eventually([&] {
        const auto seen = relays_[0]->transport().connections();
        return seen.size() == 1 && seen[0].end.has_value();
    })) << "closed";
}

// Each identity is registered anew while its route is confirmed: the
// connection still enters the pool, with no route confirmed.
TEST_F(RelayPoolChannelTest, EveryIdentityReRegisteredStillRegistersTheConnection) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    const std::string key = add_identity(43);
    const auto manager = manager_;
    // The channel handshake and the identity's own one; later ones answer.
    auto openings = std::make_shared<std::atomic<int>>(0);
    const auto listener = listeners_[0];
    node(0).set_answer_script([manager, openings, listener](const ScriptedOpening& opening) {
        if (openings->fetch_add(1) < 2) network::register_local_identity(*manager, numbered_identity(43), listener);
        return std::optional(opening.envelope);
    });
    const auto connected = runtime_.block_on(network::pool::establish_relay_connection(manager_, address(0)));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(*connected) << ::testing::PrintToString(logs());
    const std::string deferred = fmt::format("Relay {} route confirmation for {} deferred: identity re-registered",
                                             address(0), network::texts::short_text_prefix(key));
    const std::string registered = fmt::format("Relay {} connected; 0 identity route(s) confirmed", address(0));
    EXPECT_TRUE(eventually([&] { return count_logs(registered) == 1; })) << ::testing::PrintToString(logs());
    EXPECT_EQ(count_logs(deferred), 1u);
    const auto relay_connection = connection_of(0);
    ASSERT_TRUE(relay_connection);
    EXPECT_EQ(manager_->relay_connections->get(node(0).identity_text()).value_or(nullptr), relay_connection);
    EXPECT_EQ(links(key, node(0).identity_text()), 0u) << "no route for a registration that ended";
    EXPECT_TRUE(manager_->pending_announcements.contains(key)) << "still due";
}

// Both relays are probed once for two changes; the one that no longer
// answers is closed, the other kept.
TEST_F(RelayPoolChannelTest, TwoNetworkChangesStartOneReProbeThatClosesOnlyTheSilentRelay) {
    ASSERT_EQ(relays_.size(), 2u);
    make_manager();
    add_identity(44);
    ASSERT_TRUE(connect_both()) << ::testing::PrintToString(logs());
    const auto answering = connection_of(0);
    const auto silent = connection_of(1);
    ASSERT_TRUE(answering && silent);
    const std::size_t answered = node(0).requests();
    const std::size_t unanswered = node(1).requests();
    node(1).set_answer_script(stay_silent);

    const auto changed = clock_->now();
    network::pool::handle_network_change(manager_);
    network::pool::handle_network_change(manager_);
    // Once the answered probe ended, only the silent one waits: on its own
    // bound and on the answer deadline. A count of two alone would also
    // match the answered probe's bound still pending beside the silent
    // one's, with its answer deadline not yet set.
    const std::vector<platform::runtime::Instant> silent_waits{
        changed + client::relay_channel::kLivenessProbeTimeout,
        changed + client::relay_channel::kHandshakeAnswerTimeout};
    ASSERT_TRUE(eventually([&] {
        return node(0).requests() == answered + 1 && node(1).requests() == unanswered + 1 &&
               clock_->wakes() == silent_waits;
    }));
    clock_->advance(client::relay_channel::kLivenessProbeTimeout);
    const std::string dead =
        fmt::format("Relay {} path is dead after network change: relay path liveness probe timed out", address(1));
    ASSERT_TRUE(eventually([&] { return count_logs(dead) == 1 && manager_->network_change_pending.load() == 0; }))
        << ::testing::PrintToString(logs());
    EXPECT_FALSE(silent->channel_view.transport->is_alive());
    EXPECT_TRUE(answering->channel_view.transport->is_alive()) << ::testing::PrintToString(logs());
    EXPECT_EQ(node(0).requests(), answered + 1) << "one re-probe";
    EXPECT_EQ(node(1).requests(), unanswered + 1) << "one re-probe";
}

}  // namespace
}  // namespace korvane::corvat::test
