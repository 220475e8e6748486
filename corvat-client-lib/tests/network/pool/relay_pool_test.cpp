// The relay pool against relays on UDP loopback, on a manual clock: when
// the relay step contacts relays at all, how a failed relay backs off and
// is tried again, and what the connector's failures and holds do.
#include "corvat/network/pool/relay_pool.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "support/relay_pool_fixture.hpp"
#include "testbed/relay/test_relay.hpp"

namespace korvane::corvat::network::pool {
namespace {

using namespace std::chrono_literals;
using test::RelayPoolTest;
namespace rt = platform::runtime;

TEST_F(RelayPoolTest, NoRelayIsContactedBeforeAnIdentityIsRegistered) {
    auto relay = testbed::relay::TestRelay::start({});
    ASSERT_TRUE(relay);
    make_manager({(*relay)->address().to_string()}, 1);
    step();
    step();
    EXPECT_FALSE(state_.last_attempt) << "no attempt counted";
    EXPECT_TRUE(manager_->connecting_relays.empty());
    EXPECT_TRUE((*relay)->connections().empty());
    EXPECT_EQ((*relay)->ignored_datagrams(), 0u);
}

// A relay nobody answers for fails as a path fault; its back-off (2, 2, 4,
// 8, 16, then 30 s) and the 5 s period between attempts both hold it back,
// whichever is longer.
TEST_F(RelayPoolTest, AStoppedRelayIsTriedAgainOnlyOnceBackOffAndPeriodAllow) {
    const std::string relay = test::unused_loopback_address();
    make_manager({relay}, 1);
    add_identity(test::numbered_identity(1));

    const std::vector<rt::Duration> backoff{2s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::uint32_t failure = 1; failure <= backoff.size(); ++failure) {
        const rt::Instant attempt = clock_->now();
        step();
        const std::string connecting =
            fmt::format("[{}] Relays: 0/1. Connecting 1 available relay(s)", manager_->log_label);
        ASSERT_TRUE(wait_for([&] { return count_logs(connecting) == failure; })) << failure;
        // The connect ends on its own (the port is closed) or at its time limit.
        const std::string failed = fmt::format("Failed to connect {} (Path failure #{}): ", relay, failure);
        ASSERT_TRUE(wait_for([&] {
            if (count_logs_starting(failed) == 1) return true;
            if (clock_->sleepers() > 0 && clock_->now() == attempt) clock_->advance(15s);
            return false;
        })) << failure
            << ": " << ::testing::PrintToString(logs());
        ASSERT_TRUE(wait_until_idle());
        EXPECT_EQ(relay_backoff_remaining(*manager_, relay), backoff[failure - 1]) << failure;

        // Due at the later of the back-off's end and the period's; a step
        // just before (on a copy of the step's state, which it would move)
        // starts nothing.
        const rt::Instant due = std::max(attempt + rt::Duration(5s), clock_->now() + backoff[failure - 1]);
        clock_->advance(due - clock_->now() - 1ms);
        RelayStepState early = state_;
        maintain_relay_connections(manager_, early);
        EXPECT_TRUE(manager_->connecting_relays.empty()) << "held back at failure " << failure;
        EXPECT_EQ(count_logs_starting("Connecting to relay: "), failure);
        clock_->advance(1ms);
    }
    EXPECT_EQ(manager_->relay_failures->get(relay)->failures, backoff.size());
}

TEST_F(RelayPoolTest, AnUnderlayRefusalIsAPathFaultToldToEveryIdentityWhileNoRelayIsConnected) {
    auto connector = std::make_shared<test::CommandedConnector>();
    connector->fail_with("no route to the relay outside the tunnel");
    make_manager({"relay.invalid:443"}, 1, connector);
    add_identity(test::numbered_identity(1));
    step();
    ASSERT_TRUE(wait_for([&] { return count_logs_starting("Connection to relay.invalid:443") == 1; }));
    EXPECT_EQ(count_logs("Failed to connect relay.invalid:443 (Path failure #1): no route to the relay outside the "
                         "tunnel"),
              1u);
    EXPECT_EQ(count_logs("Connection to relay.invalid:443 failed or backed off"), 1u);
    ASSERT_TRUE(wait_for([&] { return !listeners_[0]->events().empty(); }));
    EXPECT_EQ(listeners_[0]->events().back(), events::NetworkEvent(events::RelayConnectFailed{
                                                  "relay.invalid:443", "no route to the relay outside the tunnel"}));
}

TEST_F(RelayPoolTest, AnUnderlayPreparationThatNeverEndsTimesOutOnTheClock) {
    auto connector = std::make_shared<test::CommandedConnector>();
    connector->hold();
    make_manager({"relay.invalid:443"}, 1, connector);
    add_identity(test::numbered_identity(1));
    step();
    advance_once_asleep(15s);
    ASSERT_TRUE(wait_for([&] { return count_logs_starting("Failed to connect") == 1; }));
    EXPECT_EQ(count_logs("Failed to connect relay.invalid:443 (Path failure #1): relay underlay preparation timed out "
                         "after 15s"),
              1u);
}

// While one connect task holds the relay, a second one for it gives up at
// once, and the relay step picks it no more.
TEST_F(RelayPoolTest, OneRelayIsConnectedByOneTaskAtATime) {
    auto connector = std::make_shared<test::CommandedConnector>();
    connector->hold();
    connector->fail_with("refused");
    make_manager({"relay.invalid:443"}, 1, connector);
    add_identity(test::numbered_identity(1));
    auto first = rt_.spawn(relay_connect_task(manager_, "relay.invalid:443"));
    ASSERT_TRUE(wait_for([&] { return connector->prepared() == 1; }));
    rt_.block_on(relay_connect_task(manager_, "relay.invalid:443"));
    EXPECT_TRUE(wait_for([&] { return count_logs("Connection to relay.invalid:443 failed or backed off") == 1; }));
    step();
    EXPECT_EQ(count_logs_starting(fmt::format("[{}] Relays:", manager_->log_label)), 0u) << "nothing available";

    connector->release();
    rt_.block_on(first.join());
    EXPECT_EQ(connector->prepared(), 1u);
    EXPECT_TRUE(wait_for([&] { return count_logs("Connection to relay.invalid:443 failed or backed off") == 2; }));
    EXPECT_EQ(count_logs_starting("Failed to connect relay.invalid:443 (Path failure #1)"), 1u);
}

}  // namespace
}  // namespace korvane::corvat::network::pool
