// Route confirmation and the route views of the network manager, over
// identities authenticated on the level-2 test relay: the links a
// confirmation enters, re-authentication without a handshake, a
// registration that changes mid-handshake, a connection that closes before
// its confirmation, the route wait limit, a route wait that outlives its
// first miss, and the re-check of a prepared live session.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "corvat/network/peer_sessions/control_send.hpp"
#include "corvat/network/relay_routes.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/session/session_authentication.hpp"

namespace korvane::corvat::test {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using network::RouteConfirmation;
using network::texts::NetworkError;
using testbed::relay_node::ScriptedOpening;

// Adds the helpers these cases share. One runs the handshake and route confirmation for an
// identity key, one folds the result into a string, and one spells the edge a confirmation leaves
// in the route graph. The cases then judge a confirmation by its traces: the links and nodes of
// the graph, the connection's identity table and the relay's request count.
class RelayRoutesTest : public RelayChannelTest {
protected:
    // The channel identity is looked up at each call, so after the same key is registered again
    // this runs under the newer registration. A case that needs an older registration takes its
    // channel identity beforehand and calls authenticate_relay_channel directly.
    std::expected<RouteConfirmation, network::ChannelAuthenticationError> authenticate(
        const std::shared_ptr<network::connection::RelayConnection>& relay_connection, const std::string& key) {
        return run(network::authenticate_relay_channel(manager_, relay_connection, key, channel_identity(key)));
    }

    // An authentication error passes its own message through, so the comparisons below tell a
    // failed handshake from one that succeeded for a registration no longer in place.
    static std::string outcome(const std::expected<RouteConfirmation, network::ChannelAuthenticationError>& result) {
        if (!result) return result.error().message();
        return *result == RouteConfirmation::Confirmed ? "confirmed" : "not current";
    }

    // Edges are compared whole, so a confirmation that changed the capacity or the weight would
    // fail these cases just as a wrong target would.
    const relay::routing::RouteEdge confirmed_link(const std::string& to) {
        return relay::routing::RouteEdge{.to = to, .capacity = 1'000'000, .weight = 1};
    }
};

TEST_F(RelayRoutesTest, EveryIdentityIsConfirmedOnceOnTheConnection) {
    const std::string first = add_identity(20);
    const std::string second = add_identity(21);
    const auto relay_connection = connected_relay(first);
    ASSERT_TRUE(relay_connection);
    const std::string relay = relay_text();

    EXPECT_EQ(outcome(authenticate(relay_connection, first)), "confirmed");
    // A confirmation enters a link in each direction. Comparing with a one-element vector also
    // rules out a second, parallel link between the two.
    EXPECT_EQ(links(first, relay), std::vector{confirmed_link(relay)});
    EXPECT_EQ(links(relay, first), std::vector{confirmed_link(first)});
    const auto nodes = graph().nodes;
    ASSERT_TRUE(nodes.contains(relay));
    EXPECT_TRUE(nodes.at(relay).relay);
    EXPECT_EQ(nodes.at(relay).address, "127.0.0.1");
    EXPECT_EQ(nodes.at(relay).port, relay_->address().port());
    // The relay's node carries the address and port it was reached at, while the client's own node
    // is entered with the unspecified address.
    EXPECT_EQ(nodes.at(first).address, "0.0.0.0");

    EXPECT_EQ(outcome(authenticate(relay_connection, second)), "confirmed");
    EXPECT_EQ(links(relay, second), std::vector{confirmed_link(second)});
    // The relay's own list is read as well, so the confirmation is seen from the far side and not
    // just in the local graph.
    const auto attached = node().attached_clients();
    EXPECT_NE(std::find(attached.begin(), attached.end(), second), attached.end());
    const auto view = network::relay_identity_view(*manager_, *relay_connection, second);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->channel_identity, second);
    const auto delivery = network::relay_identity_delivery_view(*manager_, *relay_connection, second);
    ASSERT_TRUE(delivery);
    // Both views must lead to the same channel; the delivery view adds the manager's access
    // control and the receiver slot.
    EXPECT_EQ(delivery->view.channel, view->channel);
    EXPECT_EQ(delivery->access_control, manager_->access_control);
    EXPECT_EQ(delivery->receiver, nullptr) << "none attached yet";

    // Confirmed again from the recorded views: no stream is opened.
    const std::size_t requests = node().requests();
    const std::uint64_t changes = relay::circuit::circuit_change_generation(*manager_->circuits);
    EXPECT_EQ(outcome(authenticate(relay_connection, first)), "confirmed");
    EXPECT_EQ(outcome(authenticate(relay_connection, second)), "confirmed");
    EXPECT_EQ(node().requests(), requests);
    // A repeated confirmation still counts as a circuit change although it costs no request: two
    // repeats move the generation by two while the request count stands still.
    EXPECT_EQ(relay::circuit::circuit_change_generation(*manager_->circuits), changes + 2);
    EXPECT_EQ(links(first, relay).size(), 1u) << "the link is refreshed, not doubled";

    // A view of an earlier registration is no view at all.
    network::register_local_identity(*manager_, numbered_identity(21), std::make_shared<RecordingListener>());
    // The connection is still open and its earlier handshake succeeded, yet the new registration
    // alone makes both lookups come back empty until the identity is authenticated again.
    EXPECT_FALSE(network::relay_identity_view(*manager_, *relay_connection, second));
    EXPECT_FALSE(network::relay_identity_delivery_view(*manager_, *relay_connection, second));
    EXPECT_EQ(outcome(authenticate(relay_connection, second)), "confirmed");
    EXPECT_EQ(node().requests(), requests + 1) << "the new registration makes its own handshake";
}

TEST_F(RelayRoutesTest, ARegistrationReplacedDuringTheHandshakeIsNotCurrent) {
    const std::string first = add_identity(22);
    const std::string second = add_identity(23);
    const auto relay_connection = connected_relay(first);
    ASSERT_TRUE(relay_connection);
    // Taken before the script runs, so the handshake starts under the registration that the script
    // then replaces.
    const auto identity = channel_identity(second);
    // The script captures this shared pointer by value and so holds the manager itself,
    // independent of the fixture and of this local.
    const auto manager = manager_;

    // The relay answers, but by then the identity was registered anew.
    script([manager](const ScriptedOpening& opening) {
        network::register_local_identity(*manager, numbered_identity(23), std::make_shared<RecordingListener>());
        return std::optional(opening.envelope);
    });
    const auto answered = run(network::authenticate_relay_channel(manager_, relay_connection, second, identity));
    EXPECT_EQ(outcome(answered), "not current");
    // The handshake itself was answered, so these checks show that its result was dropped: no link
    // in the graph and no entry on the connection.
    EXPECT_TRUE(links(second, relay_text()).empty());
    EXPECT_FALSE(relay_connection->identities->contains(second));

    // Not even a failed handshake is an error then.
    const auto replaced = channel_identity(second);
    // An empty answer is a handshake error by itself, as the end of this case shows. Here the
    // registration changes in the same callback, and that takes precedence over the error.
    script([manager](const ScriptedOpening&) {
        network::register_local_identity(*manager, numbered_identity(23), std::make_shared<RecordingListener>());
        return std::optional(std::vector<std::uint8_t>{});
    });
    EXPECT_EQ(outcome(run(network::authenticate_relay_channel(manager_, relay_connection, second, replaced))),
              "not current");
    // Now no registration is left under the key at all, and no script interferes. An identity that
    // is gone must count the same as one that was replaced.
    network::unregister_local_identity(*manager_, second);
    script(nullptr);
    EXPECT_EQ(outcome(run(network::authenticate_relay_channel(manager_, relay_connection, second, replaced))),
              "not current");

    // While the registration holds, the failure is the caller's to see.
    script([](const ScriptedOpening&) { return std::optional(std::vector<std::uint8_t>{}); });
    // This uses the first identity, whose registration nothing in the case has touched, so the
    // empty answer is the one thing wrong.
    EXPECT_EQ(outcome(authenticate(relay_connection, first)), "relay handshake response is empty");
}

TEST_F(RelayRoutesTest, AConfirmationThatLostItsRelayChangesNothing) {
    const std::string key = add_identity(24);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    // Handshake and route confirmation are separate calls in this case, which lets the test alter
    // the view or close the transport between them.
    const auto token = channel_identity(key).peer_sessions;
    const auto view =
        run(client::relay_channel::authenticate_identity_view(relay_connection->channel_view, channel_identity(key)));
    ASSERT_TRUE(view);

    // A copy of a good view with a fresh, unfilled identity cell. The original keeps its own cell
    // and is used for the second half.
    auto unknown_relay = *view;
    unknown_relay.relay_identity = std::make_shared<network::connection::RelayIdentityCell>();
    EXPECT_EQ(network::confirm_relay_route(*manager_, *relay_connection, key, unknown_relay, token).error(),
              NetworkError::RelayIdentityMissingAfterHandshake);

    // Taken after the rejected confirmation and just before the close, so the comparison below
    // covers the second attempt alone.
    const auto before = graph();
    relay_connection->channel_view.transport->close();
    const auto confirmed = network::confirm_relay_route(*manager_, *relay_connection, key, *view, token);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(network::texts::to_string(confirmed.error()), "relay disconnected before route confirmation");
    const auto after = graph();
    // Nodes are compared as well as links, since a node entered without any link would otherwise
    // go unnoticed.
    EXPECT_EQ(after.adjacency, before.adjacency);
    EXPECT_EQ(after.nodes, before.nodes);
    EXPECT_FALSE(relay_connection->identities->contains(key));
}

TEST(RouteWaitLimit, IsTheSetUpTimeOutUpToTenSeconds) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    // Each row is the set-up time-out in seconds and the expected limit: 30 is cut to 10 s, 4
    // passes unchanged, 0 is raised to 1 s and 10 sits exactly on the cap.
    const std::vector<std::pair<std::uint64_t, rt::Duration>> rows{{30, 10s}, {4, 4s}, {0, 1s}, {10, 10s}};
    for (const auto& [setting, limit] : rows) {
        const auto manager =
            network::create_network_manager(test_network_options(setting), runtime.handle(), rt::ManualClock::create());
        EXPECT_EQ(network::route_wait_limit(*manager), limit) << setting << " s";
    }
}

// A usable session with `peer` in the identity's peer-session manager.
std::shared_ptr<relay::session::AuthenticatedSession> peer_session(relay::circuit::PeerSessionManager& sessions,
                                                                   const relay::crypto::IdentityKey& peer,
                                                                   rt::Instant now) {
    // Both ends of the session set-up are played in this process: the identity initiates, the peer
    // answers the certificate, and the peer's confirmation completes the initiator's side. The
    // same challenge goes into both ends.
    relay::session::Bytes32 challenge{};
    challenge.fill(0x5a);
    auto initiated = relay::session::build_session_establishment(*sessions.identity, peer.public_key(), {}, challenge,
                                                                 {600, 0}, now);
    EXPECT_TRUE(initiated);
    // The peer reads the certificate against this record, so it repeats the two public keys and
    // the challenge of the request above.
    const relay::session::PendingSessionEstablishment pending{
        now + 30s, sessions.identity->public_key().bytes(), peer.public_key().bytes(), challenge, 0, {}};
    auto accepted = relay::session::read_session_certificate(pending, peer, initiated->certificate, now);
    EXPECT_TRUE(accepted);
    // The initiated state is moved from here, so its certificate had to be read before this call.
    auto established =
        relay::session::verify_session_confirmation_tag(std::move(*initiated), accepted->recipient_confirmation, now);
    EXPECT_TRUE(established);
    auto session = std::make_shared<relay::circuit::HopSession>(std::move(*established));
    // The stored session and the returned one are the same object. A later insert for the same
    // peer takes its place, which the live-session case uses to make a prepared session outdated.
    sessions.sessions.insert(peer.text(), session);
    return session;
}

// A peer that connects to the relay just after the wait's first try: the
// relay's notice of it changes the route graph, not the circuits, and the
// wait must try again then rather than sleep out its limit.
TEST_F(RelayRoutesTest, ARouteWaitFindsAPeerWhoseAttachmentArrivesAfterItsFirstMiss) {
    // No connection is opened in this case. The circuit, its verified target and the peer's
    // arrival are all entered in the circuit manager by hand.
    const std::string key = add_identity(28);
    const std::string peer = numbered_identity(29)->text();
    const std::string relay = relay_text();
    const std::vector<relay::dht::NodeRecord> path{relay::dht::new_node_record(key, "0.0.0.0", 0, 0),
                                                   relay::dht::new_node_record(relay, "127.0.0.1", 1, 1)};
    auto& circuits = *manager_->circuits;
    const auto circuit = relay::circuit::register_circuit(circuits, path, relay::circuit::RegistrationMode::planned);
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(
        relay::circuit::build_identity_difficulty_policy(circuits, relay, relay::pow::smallest_difficulty(false), 1));
    // With the circuit, the difficulty policy and this target in place before the wait starts, the
    // peer's attachment is the one change left to happen during it.
    circuits.circuits.visit(*circuit,
                            [&](const relay::circuit::CircuitRecord& record) { record.verified_targets->insert(key); });

    // Spawned as its own task so that this thread can change the graph while the wait is pending.
    auto waiting = runtime_.spawn(network::peer_sessions::await_route_to_target(manager_, key, peer, 100));
    // The first try has missed once the wait sleeps toward its deadline.
    for (int i = 0; i < 2000 && !clock_->next_wake(); ++i)
        std::this_thread::sleep_for(1ms);
    // A pending wake on the manual clock shows that the wait has gone to sleep. The loop above
    // allows about two seconds of real time for this, and the manual clock stands still meanwhile,
    // so the limit cannot run out.
    ASSERT_TRUE(clock_->next_wake());
    ASSERT_FALSE(waiting.is_finished());

    const relay::dht::gossip::NodeInfo arrived{.pub_key = peer, .node_type = relay::dht::gossip::NodeType::Client};
    // The notice must report a change; one that altered nothing would give the wait no reason to
    // try again.
    ASSERT_TRUE(relay::circuit::apply_node_record(circuits, relay, arrived).changed);
    // Just real time passes here. A wait that finishes in this loop was therefore woken by the
    // graph change and not by its deadline.
    for (int i = 0; i < 2000 && !waiting.is_finished(); ++i)
        std::this_thread::sleep_for(1ms);
    // Read before the clock moves on, because the advance lets even a wait that missed the change
    // finish. The join below then returns, and the fault shows as a failed expectation instead of
    // a hanging test.
    const bool found_in_time = waiting.is_finished();
    // Otherwise the wait ends only at its limit.
    clock_->advance(network::route_wait_limit(*manager_));
    auto joined = run(waiting.join());
    EXPECT_TRUE(found_in_time) << "the route wait slept past the peer's arrival";
    ASSERT_TRUE(joined);
    auto& route = *joined;
    // The outer result belongs to the task's join and this inner one to the route search, so a
    // crashed task and a missing route fail at different lines.
    ASSERT_TRUE(route) << network::to_string(route.error());
    EXPECT_EQ(*route, *circuit);
}

TEST_F(RelayRoutesTest, APreparedLiveSessionHoldsOnlyWhileItsRegistrationAndFirstHopDo) {
    const std::string key = add_identity(25);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    ASSERT_EQ(outcome(authenticate(relay_connection, key)), "confirmed");
    const auto peer = *numbered_identity(26);
    const auto token = channel_identity(key).peer_sessions;
    const std::vector<relay::dht::NodeRecord> path{
        relay::dht::new_node_record(key, "192.0.2.1", 4000, 0),
        relay::dht::new_node_record(relay_text(), "127.0.0.1", relay_->address().port(), relay::dht::relay_node_type)};
    const auto circuit =
        relay::circuit::register_circuit(*manager_->circuits, path, relay::circuit::RegistrationMode::planned);
    ASSERT_TRUE(circuit);
    manager_->circuits->circuits.visit(
        *circuit, [&](const relay::circuit::CircuitRecord& record) { record.verified_targets->insert(key); });

    // Ties the session to everything it depends on: peer, circuit, first hop, that hop's QUIC
    // connection and the registration. The steps below upset these one after another.
    const network::PreparedLiveSession prepared{
        .identity = key,
        .peer = peer.text(),
        .session = peer_session(*token, peer, clock_->now()),
        .circuit = *circuit,
        .first_hop = relay_text(),
        .first_hop_connection = *relay_connection->channel_view.transport->connection_id(),
        .registration = token,
    };
    EXPECT_TRUE(network::verify_prepared_live_session(*manager_, prepared));
    const auto hop = network::first_hop_connection(*manager_, *circuit, key);
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->relay, relay_text());

    // Takes its session by value and returns text, so a success and the two different errors can
    // be compared alike.
    const auto verdict = [&](network::PreparedLiveSession session) {
        const auto checked = network::verify_prepared_live_session(*manager_, session);
        return checked ? std::string("current") : std::string(network::texts::to_string(checked.error()));
    };
    const std::string not_current = "prepared live session is no longer current";
    const std::string changed = "prepared live session first hop changed";
    // Each variant is a copy with one field changed, so the verdict can be put down to that field,
    // and the prepared session stays intact for the later steps.
    auto other_peer = prepared;
    other_peer.peer = numbered_identity(28)->text();
    EXPECT_EQ(verdict(other_peer), not_current) << "no session with that peer";
    auto other_circuit = prepared;
    other_circuit.circuit = "no-such-circuit";
    EXPECT_EQ(verdict(other_circuit), not_current);

    // The first hop's relay now answers on another connection, on which the
    // identity is confirmed too.
    const auto replacement = connected_relay(key);
    ASSERT_TRUE(replacement);
    // The circuit and the registration are unchanged, so the error names the first hop. Confirming
    // the identity on the new connection removes this cause but leaves the recorded connection id
    // outdated.
    EXPECT_EQ(verdict(prepared), changed) << "no record of the identity on the new connection";
    ASSERT_EQ(outcome(authenticate(replacement, key)), "confirmed");
    EXPECT_EQ(verdict(prepared), changed) << "another QUIC connection";
    auto prepared_again = prepared;
    // Updating the connection id alone makes the session current again, which shows that it was
    // the last mismatch.
    prepared_again.first_hop_connection = *replacement->channel_view.transport->connection_id();
    EXPECT_EQ(verdict(prepared_again), "current");

    // A newer session with the peer replaces the prepared one.
    auto newer = prepared_again;
    // This insert displaces the session that prepared_again still holds. Both now differ in
    // nothing but the session, and the newer one passes.
    newer.session = peer_session(*token, peer, clock_->now());
    EXPECT_EQ(verdict(prepared_again), not_current);
    EXPECT_EQ(verdict(newer), "current");

    // Registered again: nothing prepared before holds.
    network::register_local_identity(*manager_, numbered_identity(25), std::make_shared<RecordingListener>());
    // The newer session was current one step earlier, so the second registration alone accounts
    // for this verdict.
    EXPECT_EQ(verdict(newer), not_current);
}

TEST_F(RelayRoutesTest, FirstHopsAndRoutesNeedAConnectedRegisteredIdentity) {
    const std::string key = add_identity(27);
    // The target is a registered identity, but the sender is not, and the error speaks of the
    // sender.
    EXPECT_EQ(network::to_string(network::route_to_target(*manager_, "not-registered", key, 100).error()),
              "route identity is not registered");
    EXPECT_TRUE(network::request_target_circuits(*manager_, key));
    // Requests for one identity are spaced by the manual clock: the first passes, a second at the
    // same instant is refused, and one exactly 100 ms after the first passes again.
    EXPECT_FALSE(network::request_target_circuits(*manager_, key)) << "within 100 ms";
    clock_->advance(100ms);
    EXPECT_TRUE(network::request_target_circuits(*manager_, key));
    EXPECT_FALSE(network::request_target_circuits(*manager_, "not-registered"));

    // An unknown circuit and a known circuit without a usable first hop are different error kinds;
    // the second is checked further down once a circuit exists.
    EXPECT_EQ(network::first_hop_connection(*manager_, "no-such-circuit", key).error().kind,
              relay::circuit::SessionRouteError::Kind::FirstHopUnknown);
    EXPECT_FALSE(network::any_connected_relay(*manager_));
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    const auto any = network::any_connected_relay(*manager_);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->channel, relay_connection->channel_view.channel);

    // The relay is connected, but the identity was never confirmed there.
    const std::vector<relay::dht::NodeRecord> path{relay::dht::new_node_record(key, "192.0.2.1", 4000, 0),
                                                   relay::dht::new_node_record(relay_text(), "127.0.0.1", 1, 1)};
    const auto circuit =
        relay::circuit::register_circuit(*manager_->circuits, path, relay::circuit::RegistrationMode::planned);
    ASSERT_TRUE(circuit);
    EXPECT_EQ(network::first_hop_connection(*manager_, *circuit, key).error().kind,
              relay::circuit::SessionRouteError::Kind::FirstHopDisconnected);

    // The pool's own route for the connection, at its remote address.
    network::add_relay_route(*manager_, address(), "ignored:1", key, 7);
    // The relay is connected, so its real remote port is entered and the port 1 of the address
    // text has no effect. The given weight of 7 is taken as it is.
    ASSERT_EQ(links(key, address()).size(), 1u);
    EXPECT_EQ(links(key, address()).front().weight, 7u);
    EXPECT_EQ(graph().nodes.at(address()).port, relay_->address().port());
    // For a relay without a connection the text is parsed instead: the brackets go, and the port
    // becomes 9443.
    network::add_relay_route(*manager_, "relay-elsewhere", "[2001:db8::5]:9443", key, 1);
    EXPECT_EQ(graph().nodes.at("relay-elsewhere").address, "2001:db8::5");
    EXPECT_EQ(graph().nodes.at("relay-elsewhere").port, 9443u);
    network::add_relay_route(*manager_, "relay-unknown", "no address", key, 1);
    // Text that does not parse is no error; the node is still entered, with the unspecified
    // address.
    EXPECT_EQ(graph().nodes.at("relay-unknown").address, "0.0.0.0");
}

}  // namespace
}  // namespace korvane::corvat::test
