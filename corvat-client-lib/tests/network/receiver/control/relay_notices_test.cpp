/*
 * Delivers signed notices to the dispatcher and checks what they leave in the route graph, the log
 * and the listener's events. Most tests go through deliver(), so verification and the dispatcher's
 * own checks run first; the notice handler and gossip learning are also called directly. Repeats
 * are timed by advancing the manual clock.
 */
#include "support/relay_receive_fixture.hpp"

#include <fmt/format.h>

#include "corvat/network/receiver/control/relay_control.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::corvat::test {
namespace {

namespace receiver = network::receiver;
using network::texts::short_text_prefix;

class RelayNoticesTest : public RelayReceiveTest {
protected:
    // A notice of `node` signed by the connection's relay, sent to us
    // directly.
    std::vector<std::uint8_t> notice(std::uint16_t command, const std::string& node, bool relay = false,
                                     std::optional<std::string> home = std::nullopt) {
        // No routing is passed, because a notice with a target, ttl or circuit field would be
        // refused before it reached the graph.
        return signed_envelope(relay_, testbed::relay_node::node_record(node, relay, std::nullopt, home), command);
    }
    // True says only that the envelope was consumed. A repeated or ignored notice returns true as
    // well, so each test must look at the graph, log or events too.
    bool deliver(const std::vector<std::uint8_t>& bytes) {
        return receiver::dispatch_relay_control(verified(bytes), bytes, manager_, *connection_);
    }
    std::string joined_line(const std::string& node) {
        return fmt::format("Peer JOINED: Client {} addr=no-addr relay={}", short_text_prefix(node),
                           short_text_prefix(relay_.text()));
    }
    // Other kinds of event are skipped, so the count can be held against the number of JOINED
    // lines.
    std::size_t peer_notices() {
        std::size_t n = 0;
        for (const auto& event : events())
            if (std::holds_alternative<events::PeerNotice>(event)) ++n;
        return n;
    }

    // The tests pick identities by different first letters, 'p', 'o' and 'q', which keeps them
    // distinct from one another.
    std::string peer_ = identity_starting_with('p')->text();
};

// One notice must add an edge in each direction, write one line and raise one event.
TEST_F(RelayNoticesTest, JoinedOfAClientLinksItToItsHomeRelay) {
    ASSERT_TRUE(deliver(notice(25, peer_, false, relay_.text())));
    EXPECT_EQ(links(peer_, relay_.text()), 1u);
    EXPECT_EQ(links(relay_.text(), peer_), 1u);
    EXPECT_EQ(logs(), std::vector<std::string>{joined_line(peer_)});
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<events::PeerNotice>(seen[0]),
              (events::PeerNotice{"JOINED", events::NoticeNodeKind::Client, peer_}));
}

// The four deliveries fall at 0, 4, 34 and 95 s. The first and the last are reported; the second
// is dropped as a repeat and the third only refreshes. Since 95 - 34 = 61 s, the last one is past
// the sixty seconds even when counted from that refresh.
TEST_F(RelayNoticesTest, SameNoticeWithinFiveSecondsCountsOnceAndFreshnessNeedsSixtySeconds) {
    const auto first = notice(25, peer_, false, relay_.text());
    ASSERT_TRUE(deliver(first));
    clock_->advance(std::chrono::seconds(4));
    ASSERT_TRUE(deliver(first));
    EXPECT_EQ(count_logs(joined_line(peer_)), 1u);
    // Out of the 5 s cache, but seen 34 s ago: the directory is refreshed,
    // nothing is reported.
    clock_->advance(std::chrono::seconds(30));
    ASSERT_TRUE(deliver(first));
    EXPECT_EQ(count_logs(joined_line(peer_)), 1u);
    // 61 s after that refresh the node counts as new again.
    clock_->advance(std::chrono::seconds(61));
    ASSERT_TRUE(deliver(notice(25, peer_, false, relay_.text())));
    EXPECT_EQ(count_logs(joined_line(peer_)), 2u);
    EXPECT_EQ(peer_notices(), 2u);
}

TEST_F(RelayNoticesTest, JoinedOfAnOwnIdentityChangesNothing) {
    ASSERT_TRUE(deliver(notice(25, local_, false, relay_.text())));
    // The notice is consumed, yet it may add neither a node nor an edge for an identity registered
    // here.
    EXPECT_FALSE(in_graph(local_));
    EXPECT_EQ(links(local_, relay_.text()), 0u);
}

TEST_F(RelayNoticesTest, LeftOfAnOwnIdentityReannouncesIt) {
    // The re-announcement goes out over pooled connections, so the connection must be in the pool
    // before the notice arrives.
    manager_->relay_connections->insert(connection_->channel_view.connection.str(), connection_);
    ASSERT_TRUE(deliver(notice(26, local_)));
    const auto lines = logs();
    EXPECT_EQ(std::ranges::count(lines, fmt::format("Ignoring stale PEER_LEFT for own identity {}; re-announcing",
                                                    short_text_prefix(local_))),
              1);
    // The pool's one relay has no QUIC connection: the one re-announcement
    // fails and says so.
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [&](const std::string& line) {
                                        // Only the start of the line is compared, as the cause of
                                        // the failure follows the colon.
                                        return line.starts_with(fmt::format("Failed to restore identity route for {}: ",
                                                                            short_text_prefix(local_)));
                                    }),
              1);
}

TEST_F(RelayNoticesTest, LeftOfAClientTakesItOutOfTheGraph) {
    ASSERT_TRUE(deliver(notice(25, peer_, false, relay_.text())));
    // Without this check the absence asserted after the LEFT would also hold if the JOINED had
    // never added the client.
    ASSERT_TRUE(in_graph(peer_));
    ASSERT_TRUE(deliver(notice(26, peer_, false, relay_.text())));
    EXPECT_FALSE(in_graph(peer_));
    EXPECT_EQ(links(relay_.text(), peer_), 0u);
    EXPECT_EQ(count_logs(fmt::format("Peer LEFT: Client {}", short_text_prefix(peer_))), 1u);
}

TEST_F(RelayNoticesTest, LeftOfTheReportingRelayKeepsOnlyLinksToOwnIdentities) {
    const std::string other = identity_starting_with('o')->text();
    ASSERT_TRUE(deliver(notice(25, peer_, false, relay_.text())));
    {
        // The graph is edited directly, so its lock is held for the edits and released at the end
        // of the block, before the next notice is delivered.
        std::unique_lock guard(manager_->circuits->route_graph_lock);
        auto& graph = manager_->circuits->route_graph;
        relay::routing::route_graph_add_node(graph, relay::dht::new_node_record(local_, "0.0.0.0", 0, 0));
        relay::routing::route_graph_add_edge(graph, relay_.text(), local_, 1'000'000, 1);
        relay::routing::route_graph_add_edge(graph, local_, relay_.text(), 1'000'000, 1);
        // This identity has just an edge towards the relay and none back, so the removal must also
        // find edges that end at the relay.
        relay::routing::route_graph_add_edge(graph, other, relay_.text(), 1'000'000, 1);
    }
    // No open connection to the relay is in the pool: its every link goes.
    ASSERT_TRUE(deliver(notice(26, relay_.text(), true)));
    EXPECT_FALSE(in_graph(relay_.text()));
    EXPECT_EQ(links(local_, relay_.text()), 0u);
    EXPECT_EQ(links(peer_, relay_.text()), 0u);
    EXPECT_EQ(links(other, relay_.text()), 0u);
    // The record was built with the relay flag set, which is why the line says Relay where a
    // client's says Client.
    EXPECT_EQ(count_logs(fmt::format("Peer LEFT: Relay {}", short_text_prefix(relay_.text()))), 1u);
}

// The handler is called without the dispatcher, and false means the command is not a notice. The
// dispatcher still consumes 20, 36 and 37 by other paths; 25, 26, 27 and 31 are left out because
// they are notices.
TEST_F(RelayNoticesTest, OtherCommandsAreNoNotices) {
    for (const std::uint16_t command : {0, 20, 24, 28, 30, 32, 34, 36, 37})
        EXPECT_FALSE(receiver::handle_relay_notice(command, {}, receiver::NoticeSource{}, manager_)) << command;
}

TEST_F(RelayNoticesTest, RelayErrorWithoutAffectedCircuitsEndsSilently) {
    // The payload is the bare identity text, not a node record as in the JOINED and LEFT notices.
    ASSERT_TRUE(deliver(signed_envelope(relay_, text_bytes(peer_), 31)));
    // Stamped a minute ago: outside the signed timestamp's tolerance.
    ASSERT_TRUE(deliver(signed_envelope(relay_, text_bytes(peer_), 31, {},
                                        std::chrono::system_clock::now() - std::chrono::minutes(1))));
    // Checked once after both deliveries, so neither the current error nor the outdated one may
    // log.
    EXPECT_TRUE(logs().empty());
}

// The second call must change nothing: each direction keeps a single edge and the line is not
// repeated.
TEST_F(RelayNoticesTest, GossipLearnsNewSendersOnce) {
    receiver::learn_gossip_route(*manager_, *connection_, peer_);
    receiver::learn_gossip_route(*manager_, *connection_, peer_);
    EXPECT_EQ(links(peer_, relay_.text()), 1u);
    EXPECT_EQ(links(relay_.text(), peer_), 1u);
    EXPECT_EQ(logs(),
              std::vector<std::string>{fmt::format("RX GOSSIP LEARN: {} now routable via relay {}",
                                                   short_text_prefix(peer_), short_text_prefix(relay_.text()))});

    // This connection has no relay identity to link to. The sender is a new one, so the call
    // cannot end early because the route is already known.
    const auto anonymous = unconnected_relay("127.0.0.1:7001");
    receiver::learn_gossip_route(*manager_, *anonymous, identity_starting_with('q')->text());
    EXPECT_EQ(logs().back(), "RX: relay identity unavailable for gossip learning");
}

}  // namespace
}  // namespace korvane::corvat::test
