// The network manager's relay bookkeeping on real QUIC connections to
// loopback relays: duplicate refusal, failure records and their back-off,
// what a disconnect leaves behind, and the back-off reset and network
// change.
#include "corvat/network/pool/relay_bookkeeping.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvat/network/texts/short_text.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::pool {
namespace {

using namespace std::chrono_literals;
using test::NetworkManagerTest;
namespace rt = platform::runtime;
using ConnectionPtr = std::shared_ptr<connection::RelayConnection>;

// A connection that its relay's channel handshake proved to be `relay`.
void prove_relay(const ConnectionPtr& relay_connection, const std::string& relay) {
    // The identity is written straight into the channel view, with no handshake run. Each call
    // makes its own cell, so two connections can carry the same identity and still be separate
    // endpoints of one relay.
    auto cell = std::make_shared<connection::RelayIdentityCell>();
    cell->identity = relay;
    relay_connection->channel_view.relay_identity = std::move(cell);
}

std::vector<std::string> logs_of(const test::RecordingListener& listener) {
    return listener.logs();
}

// Registers one identity with a recording listener, so what the manager reports to that identity
// can be read back. Both accessors call run_events() before they read, so a test needs no separate
// step between an action and its check.
class RelayBookkeepingTest : public NetworkManagerTest {
protected:
    void SetUp() override {
        listener_ = std::make_shared<test::RecordingListener>();
        add_identity(test::identity_starting_with('A'), listener_);
    }
    // Returns everything recorded since the test began, not just what is new, which is why the
    // tests pick lines by index or from the end.
    std::vector<std::string> logs() {
        run_events();
        return logs_of(*listener_);
    }
    std::vector<events::NetworkEvent> events() {
        run_events();
        return listener_->events();
    }

    std::shared_ptr<test::RecordingListener> listener_;
    // Serves both as the proven identity of a connection and as a key in relay_connections, next
    // to keys that are addresses.
    const std::string relay_ = "RelayIdentityOfTheTestRelayNumberOne0000000";
};

TEST_F(RelayBookkeepingTest, FailuresBackOffTwoTwoFourEightSixteenThenThirtySeconds) {
    // Entry n is the wait after n + 1 failures in a row. The fifth failure gives 16s; doubling
    // again would give 32s, but the wait stops growing at 30s.
    const std::vector<rt::Duration> backoff{2s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (std::size_t n = 0; n < backoff.size(); ++n) {
        // The clock stands still inside this loop, so the remaining time read back is the whole
        // wait set by the latest failure.
        record_relay_failure(*manager_, "seed:443", "connection refused", false);
        EXPECT_EQ(relay_backoff_remaining(*manager_, "seed:443"), backoff[n]) << n + 1 << " failures";
    }
    // Of the last 30s wait, 29s leave 1s. At exactly 30s the result is nullopt, not a zero
    // duration, the same answer as for an address that has no record.
    clock_->advance(29s);
    EXPECT_EQ(relay_backoff_remaining(*manager_, "seed:443"), 1s);
    clock_->advance(1s);
    EXPECT_EQ(relay_backoff_remaining(*manager_, "seed:443"), std::nullopt);
    EXPECT_EQ(relay_backoff_remaining(*manager_, "other:443"), std::nullopt) << "no record";

    // Passing true changes the log wording from "Path failure" to "Relay failure". The count
    // belongs to the address, so this one starts at #1 although seed:443 stands at #8.
    record_relay_failure(*manager_, "other:443", "handshake refused", true);
    const auto lines = logs();
    EXPECT_EQ(lines.front(), "Failed to connect seed:443 (Path failure #1): connection refused");
    EXPECT_EQ(lines[7], "Failed to connect seed:443 (Path failure #8): connection refused");
    EXPECT_EQ(lines.back(), "Failed to connect other:443 (Relay failure #1): handshake refused");
    // With no relay connected, every identity hears of each failure.
    EXPECT_EQ(events().size(), backoff.size() + 1);
    EXPECT_EQ(events().back(), events::NetworkEvent(events::RelayConnectFailed{"other:443", "handshake refused"}));

    // The reset drops both records, including the one made with true.
    reset_relay_backoff(*manager_);
    EXPECT_TRUE(manager_->relay_failures->empty());
    EXPECT_EQ(relay_backoff_remaining(*manager_, "seed:443"), std::nullopt);
}

// The reset comes before the wait, so the wake-up has to be kept until someone waits for it. If it
// were lost, block_on would not return and the test would hang instead of failing an expectation.
TEST_F(RelayBookkeepingTest, ResetWakesTheRelayStepEvenWithoutFailures) {
    reset_relay_backoff(*manager_);
    // The stored wake-up is there: the wait ends at once.
    rt_.block_on(manager_->reconnect_requested.notified());
}

TEST_F(RelayBookkeepingTest, ARelayReachedTwiceKeepsItsOlderLiveConnection) {
    auto first = loopback().connect();
    auto second = loopback().connect();
    ASSERT_TRUE(first && second);
    first->channel_view.connection = "relay-a:443";
    second->channel_view.connection = "127.0.0.1:443";
    prove_relay(first, relay_);
    prove_relay(second, relay_);

    EXPECT_TRUE(register_relay_connection(*manager_, relay_, "relay-a:443", first));
    EXPECT_TRUE(register_relay_connection(*manager_, relay_, "relay-a:443", first)) << "the same connection again";
    // The address is new, so only the proven identity can reveal that this is the same relay.
    EXPECT_FALSE(register_relay_connection(*manager_, relay_, "127.0.0.1:443", second));
    EXPECT_EQ(manager_->relay_connections->get(relay_), first);
    EXPECT_EQ(manager_->relay_connections->get("127.0.0.1:443"), first) << "the second address leads to the first";
    EXPECT_EQ(logs().back(), fmt::format("Relay {} at 127.0.0.1:443 is already connected via relay-a:443; closing the "
                                         "duplicate endpoint",
                                         texts::short_text_prefix(relay_)));

    // A dead registered connection gives way.
    first->channel_view.transport->close();
    // The same call was refused above; the only change is that the first connection's transport is
    // now closed.
    EXPECT_TRUE(register_relay_connection(*manager_, relay_, "127.0.0.1:443", second));
    EXPECT_EQ(manager_->relay_connections->get(relay_), second);
}

TEST_F(RelayBookkeepingTest, ADisconnectWithOthersLeftCountsAPathFailureUnlessClosedHere) {
    auto ending = loopback().connect();
    auto staying = loopback().connect();
    ASSERT_TRUE(ending && staying);
    ending->channel_view.connection = "relay-a:443";
    staying->channel_view.connection = "relay-b:443";
    prove_relay(ending, relay_);
    // One connection is held under three keys: its address, its identity and a second address. The
    // disconnect below is given only the first, yet all three must go, leaving relay-b:443 alone
    // in the map.
    add_relay(ending, {"relay-a:443", relay_, "127.0.0.1:1"});
    add_relay(staying, {"relay-b:443"});
    ending->channel_view.transport->close();

    handle_relay_disconnect(*manager_, ending, {"relay-a:443"}, ending->identities, false);
    EXPECT_EQ(manager_->relay_connections->keys(), std::vector<std::string>{"relay-b:443"});
    const auto lines = logs();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              fmt::format("Relay {} disconnected; removed 0 dependent circuit(s)", texts::short_text_prefix(relay_)));
    EXPECT_EQ(lines.back(), "Relay relay-a:443 disconnected but 1 others remain");
    ASSERT_TRUE(manager_->relay_failures->get("relay-a:443"));
    // The failure is filed under the address, not the proven identity, because back-off is looked
    // up by address.
    EXPECT_EQ(manager_->relay_failures->get("relay-a:443")->failures, 1u);
    EXPECT_FALSE(manager_->relay_failures->get("relay-a:443")->sticky);
    rt_.block_on(manager_->reconnect_requested.notified());

    // A connection closed here is no failure; the last one lost tells every
    // identity.
    staying->channel_view.transport->close();
    // The final true marks the close as made on this side, so no failure is recorded. As this was
    // the last entry, the map is now empty and the event is AllRelaysLost.
    handle_relay_disconnect(*manager_, staying, {"relay-b:443"}, staying->identities, true);
    EXPECT_FALSE(manager_->relay_failures->get("relay-b:443"));
    EXPECT_TRUE(manager_->relay_connections->empty());
    EXPECT_EQ(events().back(), events::NetworkEvent(events::AllRelaysLost{"relay-b:443"}));
}

// Each of the three connections holds one key: newer the address, old_connection the identity,
// other_endpoint the second address. When old_connection ends, the address key must stay with
// newer, and the identity key must pass to other_endpoint, which proved the same identity. No
// identity was proved for newer, so it cannot take that key.
TEST_F(RelayBookkeepingTest, ADisconnectLeavesANewerConnectionAndAnotherEndpointOfTheSameRelay) {
    auto old_connection = loopback().connect();
    auto newer = loopback().connect();
    auto other_endpoint = loopback().connect();
    ASSERT_TRUE(old_connection && newer && other_endpoint);
    old_connection->channel_view.connection = "relay-a:443";
    other_endpoint->channel_view.connection = "127.0.0.1:443";
    prove_relay(old_connection, relay_);
    prove_relay(other_endpoint, relay_);
    // The relay reconnected under its address before the old receiver ended.
    add_relay(newer, {"relay-a:443"});
    add_relay(old_connection, {relay_});
    add_relay(other_endpoint, {"127.0.0.1:443"});
    old_connection->channel_view.transport->close();

    handle_relay_disconnect(*manager_, old_connection, {"relay-a:443"}, old_connection->identities, false);
    EXPECT_EQ(manager_->relay_connections->get("relay-a:443"), newer);
    EXPECT_EQ(manager_->relay_connections->get(relay_), other_endpoint) << "the relay is still reached";
    for (const auto& line : logs())
        EXPECT_FALSE(line.find("dependent circuit") != std::string::npos) << line;
}

TEST_F(RelayBookkeepingTest, TwoNetworkChangesStartOneReprobe) {
    record_relay_failure(*manager_, "seed:443", "connection refused", false);
    // Taken as a baseline, so that the check below counts only tasks started by the network
    // changes.
    const std::size_t tasks = rt_.handle().live_tasks();
    handle_network_change(manager_);
    handle_network_change(manager_);
    EXPECT_EQ(rt_.handle().live_tasks(), tasks + 1);
    // The value stays at 1 after two calls: it marks a re-probe as pending and does not count the
    // changes.
    EXPECT_EQ(manager_->network_change_pending.load(), 1);
    // The failure records are already gone before the re-probe has had a chance to run.
    EXPECT_TRUE(manager_->relay_failures->empty());
    run_events();
    EXPECT_EQ(manager_->network_change_pending.load(), 0) << "the re-probe ended";
    handle_network_change(manager_);
    EXPECT_EQ(manager_->network_change_pending.load(), 1) << "a later change probes again";
    // Lets the second re-probe finish before the fixture is torn down.
    run_events();
}

}  // namespace
}  // namespace korvane::corvat::network::pool
