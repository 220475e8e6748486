// The network manager's operations for the VPN service, against level-2
// test relays on UDP loopback and a manual clock: started in the mesh
// engine's order after the receive handler, a manager connects by itself
// and a second start does nothing; a refresh after the relay restarted on
// its port (knowing nothing of the old connection) probes the dead path
// once however often it is asked, and the pool connects again; a reset of
// the route cache makes the next send that finds no route ask the relay for
// circuits at once; a received message's endpoint record finds its live
// session, and no longer once the session was dropped or expired. Without a
// relay: a refresh forgets the closed connections and the relays' back-off,
// and the member access replaces whom an identity hears.
// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "relay/circuit/circuit_sessions.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

class ServiceOperationsOverRelay : public PeerSessionRig {
protected:
    explicit ServiceOperationsOverRelay(std::size_t relays = 1) : PeerSessionRig(relays) {}

    // The first name of relay 0's connection in byte order.
    std::string relay_name() { return std::min(address(0), relay_identity(0)); }

    std::optional<std::uint64_t> connection_of(const End& end) {
        const auto entry = end.manager->relay_connections->get(address(0));
        if (!entry || !(*entry)->channel_view.transport) return std::nullopt;
        return (*entry)->channel_view.transport->connection_id();
    }

    template <class Event>
    std::vector<std::size_t> positions_of(const End& end) const {
        std::vector<std::size_t> at;
        const auto events = end.listener->events();
        for (std::size_t n = 0; n < events.size(); ++n)
            if (std::holds_alternative<Event>(events[n])) at.push_back(n);
        return at;
    }

    std::size_t log_lines_starting(const End& end, std::string_view start) const {
        const auto lines = end.logs();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const auto& l) { return l.starts_with(start); }));
    }

    // Moves the clock on a second at a time, the network working 100 ms of
    // wall time in between, until `ready` holds.
    bool advance_until(const std::function<bool()>& ready) {
        for (auto waited = 0ms; waited < kSetUpWait; waited += 100ms) {
            if (ready()) return true;
            clock_->advance(1s);
            std::this_thread::sleep_for(100ms);
        }
        return ready();
    }

    // Set-up rounds that ended at relay `n`.
    std::size_t setup_rounds(std::size_t n) {
        using Phase = relay::session::CircuitSetupPhase;
        return node(n).ended_rounds(Phase::None) + node(n).ended_rounds(Phase::Offer) +
               node(n).ended_rounds(Phase::Finish);
    }

    rt::JoinHandle<std::expected<void, relay::transport::SessionSendError>> spawn_send(const End& from,
                                                                                       std::string to) {
        const auto key = from.identity->public_key().bytes();
        return runtime_.spawn(
            [](std::shared_ptr<network::NetworkManager> manager, Bytes local,
               std::string target) -> rt::Task<std::expected<void, relay::transport::SessionSendError>> {
                co_return co_await network::peer_sessions::send_session_payload(manager, local, target, Bytes(100, 7));
            }(from.manager, Bytes(key.begin(), key.end()), std::move(to)));
    }
};

TEST_F(ServiceOperationsOverRelay, StartedAfterTheHandlerTheManagerConnectsByItselfAndASecondStartDoesNothing) {
    create(a_, 61);
    EXPECT_TRUE(network::connected_relay_names(*a_.manager).empty());
    EXPECT_EQ(network::connected_relay_count(*a_.manager), 0u);

    EXPECT_FALSE(network::start_identity_receive_task(a_.manager, "not-registered"));
    EXPECT_TRUE(network::start_identity_receive_task(a_.manager, a_.key));
    EXPECT_FALSE(network::start_identity_receive_task(a_.manager, a_.key));
    EXPECT_TRUE(network::start_network_background(a_.manager));
    EXPECT_FALSE(network::start_network_background(a_.manager));

    ASSERT_TRUE(eventually([&] { return network::connected_relay_count(*a_.manager) == 1; }))
        << ::testing::PrintToString(a_.logs());
    EXPECT_EQ(network::connected_relay_names(*a_.manager), std::vector<std::string>{relay_name()});
    ASSERT_TRUE(eventually([&] { return !positions_of<events::RelayConnected>(a_).empty(); }));
    EXPECT_EQ(positions_of<events::AnnouncementStarted>(a_).size(), 1u);
    const std::size_t heard = positions_of<events::RelayConnected>(a_).size();

    // A new registration starts afresh: only its announcement confirms it on
    // the relay already connected.
    a_.key = network::register_local_identity(*a_.manager, a_.identity, a_.listener);
    ASSERT_TRUE(a_.manager->pending_announcements.contains(a_.key));
    EXPECT_TRUE(network::start_identity_receive_task(a_.manager, a_.key));
    ASSERT_TRUE(eventually([&] { return !a_.manager->pending_announcements.contains(a_.key); }))
        << ::testing::PrintToString(a_.logs());
    ASSERT_TRUE(eventually([&] { return positions_of<events::RelayConnected>(a_).size() > heard; }));
    EXPECT_EQ(positions_of<events::AnnouncementStarted>(a_).size(), 2u);
}

TEST_F(ServiceOperationsOverRelay, ARefreshAfterTheRelayRestartedProbesTheDeadPathOnceAndTheManagerConnectsAgain) {
    ASSERT_TRUE(start(a_, 61));
    ASSERT_TRUE(network::start_network_background(a_.manager));
    const auto before = connection_of(a_);
    ASSERT_TRUE(before);

    // The new relay ignores what comes for the old connection, which still
    // looks alive from here.
    restart_relay(0);
    EXPECT_EQ(network::connected_relay_count(*a_.manager), 1u);

    // Asked twice at once, under both of its names: one pass, whose probe
    // waits on the manual clock.
    network::request_relay_refresh(a_.manager);
    network::trigger_relay_refresh(a_.manager);
    ASSERT_TRUE(advance_until([&] { return !positions_of<events::AllRelaysLost>(a_).empty(); }))
        << ::testing::PrintToString(a_.logs());
    const std::string dead = "Relay " + address(0) + " path is dead after network change: ";
    EXPECT_EQ(log_lines_starting(a_, dead), 1u) << ::testing::PrintToString(a_.logs());

    // The scheduler's next tick connects the restarted relay.
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] {
        const auto now = connection_of(a_);
        return network::connected_relay_count(*a_.manager) == 1 && now && now != before;
    })) << ::testing::PrintToString(a_.logs());
    EXPECT_EQ(network::connected_relay_names(*a_.manager), std::vector<std::string>{relay_name()});
    ASSERT_TRUE(eventually([&] {
        const auto connected = positions_of<events::RelayConnected>(a_);
        return !connected.empty() && connected.back() > positions_of<events::AllRelaysLost>(a_).back();
    }));
    EXPECT_EQ(log_lines_starting(a_, dead), 1u);
}

class ServiceOperationsOverTwoRelays : public ServiceOperationsOverRelay {
protected:
    ServiceOperationsOverTwoRelays() : ServiceOperationsOverRelay(2) {}
};

TEST_F(ServiceOperationsOverTwoRelays, AfterARouteCacheResetTheNextSendWithoutARouteAsksTheRelayForCircuitsAtOnce) {
    ASSERT_TRUE(start(a_, 61));
    // Peers the relays do not know: a send to one finds no route and asks
    // for circuits, and the identity's circuits due for a first
    // verification (once as old as the routing setting's first ping delay)
    // are verified.
    const auto first_check = std::chrono::seconds(a_.manager->network_config->routing.first_ping_delay_seconds);
    std::optional<relay::circuit::CircuitId> first;
    ASSERT_TRUE(eventually([&] { return (first = register_circuit(a_, 0)).has_value(); }));
    clock_->advance(100ms);
    std::optional<relay::circuit::CircuitId> second;
    ASSERT_TRUE(eventually([&] { return (second = register_circuit(a_, 1)).has_value(); }));

    // The first is due, the second, through the other relay, 50 ms short.
    clock_->advance(first_check - 50ms);
    auto asking = spawn_send(a_, numbered_identity(98)->text());
    ASSERT_TRUE(eventually([&] { return relay::circuit::circuit_has_session(*a_.manager->circuits, *first); }))
        << ::testing::PrintToString(a_.logs());
    EXPECT_GT(setup_rounds(0), 0u);
    asking.abort();

    // The second is due now, but within 100 ms of the last request no send
    // asks for circuits again.
    clock_->advance(60ms);
    EXPECT_FALSE(network::request_target_circuits(*a_.manager, a_.key));
    EXPECT_EQ(setup_rounds(1), 0u);

    network::reset_network_route_cache(*a_.manager);
    auto next = spawn_send(a_, numbered_identity(99)->text());
    ASSERT_TRUE(eventually([&] { return relay::circuit::circuit_has_session(*a_.manager->circuits, *second); }))
        << ::testing::PrintToString(a_.logs());
    EXPECT_GT(setup_rounds(1), 0u);
    next.abort();
}

TEST_F(ServiceOperationsOverRelay, AnEndpointRecordFindsItsLiveSessionUntilTheSessionIsDroppedOrExpires) {
    ASSERT_TRUE(start_both());
    auto sent = spawn_send(a_, b_.key);
    ASSERT_TRUE(join(sent)) << ::testing::PrintToString(a_.logs());
    ASSERT_TRUE(eventually([&] { return b_.inbox->messages().size() == 1; })) << ::testing::PrintToString(b_.logs());
    const events::PreparedPeerSession at_b = b_.inbox->messages().front().session;

    // At B, the session A opened; at A, its own.
    const auto found = network::resolve_live_peer_endpoint(*b_.manager, b_.key, a_.key, at_b);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->session->session_id(), at_b.session_id);
    const auto sessions_of_a = network::identity_peer_sessions(*a_.manager, a_.key);
    const auto outgoing = relay::circuit::usable_peer_session(*sessions_of_a, b_.key);
    ASSERT_TRUE(outgoing);
    const events::PreparedPeerSession at_a = network::describe_peer_session(*outgoing, sessions_of_a);
    EXPECT_TRUE(network::resolve_live_peer_endpoint(*a_.manager, a_.key, b_.key, at_a).value());

    // Another peer, or a text that is no key, finds nothing.
    const auto other = network::resolve_live_peer_endpoint(*b_.manager, b_.key, numbered_identity(99)->text(), at_b);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_FALSE(network::resolve_live_peer_endpoint(*b_.manager, b_.key, "not a key", at_b).value());

    // Dropped at A: A's record misses, B's own session is another one (as
    // Home sharing looks it up).
    ASSERT_TRUE(network::invalidate_peer_session(*a_.manager, a_.key, b_.key).value());
    const auto dropped = network::resolve_live_peer_endpoint(*a_.manager, a_.key, b_.key, at_a);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped);
    EXPECT_TRUE(network::find_peer_session_at_endpoint(*b_.manager, b_.key, a_.key, at_b).value());

    // Expired: B's record misses from its expiry on.
    clock_->advance(at_b.expiry - clock_->now());
    const auto expired = network::resolve_live_peer_endpoint(*b_.manager, b_.key, a_.key, at_b);
    ASSERT_TRUE(expired);
    EXPECT_FALSE(*expired);

    const auto unregistered = network::resolve_live_peer_endpoint(*b_.manager, "not-registered", a_.key, at_b);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(relay::session::to_string(unregistered.error()), "Peer session state is unavailable");
}

class ServiceOperationsTest : public NetworkManagerTest {};

TEST_F(ServiceOperationsTest, ARefreshForgetsClosedConnectionsAndTheRelaysBackOff) {
    add_identity(identity_starting_with('a'));
    const auto closed = unconnected_relay("192.0.2.1:4000");
    add_relay(closed, {"192.0.2.1:4000", "relay-closed"});
    const auto live = loopback().connect();
    ASSERT_TRUE(live);
    add_relay(live, {live->channel_view.connection.str()});
    network::pool::record_relay_failure(*manager_, "192.0.2.1:4000", "refused", true);
    ASSERT_TRUE(network::pool::relay_backoff_remaining(*manager_, "192.0.2.1:4000"));

    network::request_relay_refresh(manager_);
    EXPECT_EQ(manager_->relay_connections->keys(), std::vector<std::string>{live->channel_view.connection.str()});
    EXPECT_FALSE(network::pool::relay_backoff_remaining(*manager_, "192.0.2.1:4000"));
    EXPECT_EQ(network::connected_relay_names(*manager_), std::vector<std::string>{live->channel_view.connection.str()});
}

TEST_F(ServiceOperationsTest, MemberAccessReplacesWhomTheIdentityHearsAndKeepsItsDenyList) {
    const std::string key = add_identity(identity_starting_with('a'));
    const std::string denied = identity_starting_with('d')->text();
    const std::string member = identity_starting_with('m')->text();
    const std::string later = identity_starting_with('n')->text();
    const std::string stranger = identity_starting_with('s')->text();
    auto lists = relay::access_control::default_access_control();
    lists.pub_key_blacklist.insert(denied);
    ASSERT_TRUE(network::set_identity_access_control(
        *manager_, key, std::make_shared<const relay::access_control::AccessControl>(lists)));

    const auto hears = [&](const std::string& sender) {
        std::shared_ptr<const relay::access_control::AccessControl> current;
        manager_->identities.visit(key,
                                   [&](const network::LocalIdentityEntry& entry) { current = entry.access_control; });
        return relay::access_control::is_identity_allowed(*current, sender);
    };
    const auto members = [](std::set<std::string> set) {
        return std::make_shared<const std::set<std::string>>(std::move(set));
    };
    ASSERT_TRUE(network::set_identity_member_access(*manager_, key, members({member, denied})));
    EXPECT_TRUE(hears(member));
    EXPECT_FALSE(hears(denied));
    EXPECT_FALSE(hears(stranger));

    // Replaced, not added to.
    ASSERT_TRUE(network::set_identity_member_access(*manager_, key, members({later})));
    EXPECT_TRUE(hears(later));
    EXPECT_FALSE(hears(member));
    ASSERT_TRUE(network::set_identity_member_access(*manager_, key, nullptr));
    EXPECT_FALSE(hears(later));

    EXPECT_FALSE(network::set_identity_member_access(*manager_, "not-registered", members({member})));
}

}  // namespace
}  // namespace korvane::corvat::test
