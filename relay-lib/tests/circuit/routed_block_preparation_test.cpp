// Routed block preparation in a pool on a manual clock, with real identities:
// a block over the route's lease carries the first relay's price and one
// sealed layer that the level-2 relay (in process here) checks, peels and
// delivers to the target; the lease keeps its prepared route; the pool as
// a `RouteBlockSource` names the circuit in the block's route and builds a
// refresh over it; and the refusals, in the order the checks run.
#include "relay/circuit/routed_block_preparation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/api/chat_block.hpp"
#include "relay/circuit/route_selection.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "support/circuit_pool.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::circuit {
namespace {

using test_support::CircuitPool;
using Bytes = std::vector<std::uint8_t>;

const pow::Difficulty kBase = pow::smallest_difficulty(true);
// Large enough that no payload here raises the difficulty.
constexpr std::uint32_t kWideQuantum = 1u << 24;

dht::NodeRecord client_record(const std::string& identity) {
    return dht::new_node_record(identity, "192.0.2.1", 4000, 0, 1'700'000'000);
}
dht::NodeRecord relay_record(const std::string& identity) {
    return dht::new_node_record(identity, "127.0.0.1", 9000, dht::relay_node_type, 1'700'000'000);
}

// The owner and target of `relays` (in process), a pool of the owner's
// circuits, the target attached to the first relay in the pool's graph.
struct Rig {
    Rig() {
        std::unique_lock write(pool.manager->route_graph_lock);
        routing::route_graph_add_node(pool.manager->route_graph, client_record(target.text()));
        routing::route_graph_add_node(pool.manager->route_graph, relay_record(relays.first.identity_text()));
        routing::route_graph_add_edge(pool.manager->route_graph, target.text(), relays.first.identity_text(), 1, 1);
    }

    // A verified circuit from the owner through `path` whose first relay
    // holds a policy.
    CircuitId add(const std::vector<std::string>& path) {
        std::vector<dht::NodeRecord> records{client_record(relays.owner.text())};
        for (const std::string& relay : path)
            records.push_back(relay_record(relay));
        const auto id = register_circuit(*pool.manager, records, RegistrationMode::planned);
        EXPECT_TRUE(id);
        EXPECT_TRUE(build_identity_difficulty_policy(*pool.manager, path.front(), kBase, kWideQuantum));
        pool.manager->circuits.visit(
            *id, [&](const CircuitRecord& record) { record.verified_targets->insert(relays.owner.text()); });
        return id.value_or("");
    }
    CircuitId add_to_first() { return add({relays.first.identity_text()}); }

    std::expected<RoutedBlock, std::string> prepare(Bytes payload, std::optional<CircuitId> explicit_circuit = {},
                                                    std::optional<std::string> to = {}) {
        return prepare_routed_block(*pool.manager, to.value_or(target.text()), std::move(payload), kBase, relays.owner,
                                    std::move(explicit_circuit));
    }

    // The target attached to the first relay; what reaches it.
    std::shared_ptr<test::InProcessRelays::Inbox> attach_target() {
        auto inbox = std::make_shared<test::InProcessRelays::Inbox>();
        const auto binding = std::make_shared<testbed::relay_node::SharedBinding>(153);
        const auto connection = relays.first.accept_client(binding, [inbox](Bytes message) {
            const std::lock_guard guard(inbox->lock);
            inbox->messages.push_back(std::move(message));
        });
        api::Challenge challenge{};
        challenge.fill(0x44);
        relays.first.receive(connection, test::channel_opening(target, *binding, challenge),
                             session::SessionClock::now());
        const std::lock_guard guard(inbox->lock);
        inbox->messages.clear();  // the handshake answer and the notices
        return inbox;
    }

    CircuitPool pool;
    test::InProcessRelays relays;
    crypto::IdentityKey target = crypto::testing::seeded_identity(153);
};

TEST(PrepareRoutedBlock, ABlockOverTheLeaseIsPeeledByTheFirstRelayAndDeliveredToTheTarget) {
    Rig rig;
    const CircuitId id = rig.add_to_first();
    const auto inbox = rig.attach_target();
    const Bytes payload = test::pattern_message(3'000);
    auto routed = rig.prepare(payload);
    ASSERT_TRUE(routed) << routed.error();
    EXPECT_EQ(routed->circuit_id, id);
    EXPECT_EQ(routed->first_relay, rig.relays.first.identity_text());
    ASSERT_EQ(routed->packet.route.size(), 1u);
    EXPECT_EQ(routed->packet.difficulty, kBase);
    EXPECT_EQ(rig.pool.record(id).first_relay_difficulty, kBase);

    const std::atomic<bool> never{false};
    ASSERT_TRUE(wire::mine_block_proof(routed->packet, never));
    const auto envelope = api::build_block_envelope(rig.relays.owner, routed->packet, {});
    ASSERT_TRUE(envelope);
    rig.relays.first.receive(rig.relays.connection, envelope->bytes(), session::SessionClock::now());
    EXPECT_TRUE(rig.relays.first.refusals().empty()) << rig.relays.first.refusals().front().detail;
    EXPECT_EQ(rig.relays.first.routed_blocks(), 1u);
    const std::lock_guard guard(inbox->lock);
    ASSERT_EQ(inbox->messages.size(), 1u);
    const auto delivered = wire::read_envelope_view(inbox->messages.front());
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(delivered->circuit_hop) << "the only layer was peeled";
    const auto block = wire::parse_block_view(delivered->data);
    ASSERT_TRUE(block);
    EXPECT_TRUE(std::ranges::equal(block->data(), payload));
    EXPECT_TRUE(wire::block_has_valid_proof(*block));
}

TEST(PrepareRoutedBlock, TheLeaseKeepsItsPreparedRouteForItsNextBlocks) {
    Rig rig;
    rig.add_to_first();
    ASSERT_TRUE(rig.prepare(test::pattern_message(10)));
    const auto lease = rig.pool.manager->route_leases.get(route_key(rig.relays.owner.text(), rig.target.text()));
    ASSERT_TRUE(lease && lease->prepared_route);
    const auto* prepared = lease->prepared_route->get();
    ASSERT_TRUE(prepared && *prepared && (*prepared)->hops);
    EXPECT_EQ((*prepared)->hops->canonical_target, true);
    const auto first = *prepared;

    auto second = rig.prepare(test::pattern_message(20));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*lease->prepared_route->get(), first);
    // Each block seals its layer afresh: two blocks never share one.
    auto third = rig.prepare(test::pattern_message(20));
    ASSERT_TRUE(third);
    EXPECT_NE(second->packet.route, third->packet.route);
}

TEST(PrepareRoutedBlock, ThePoolAsBlockSourceNamesTheCircuitAndRefreshesOverIt) {
    Rig rig;
    const CircuitId id = rig.add_to_first();
    api::RouteBlockSource& source = *rig.pool.manager;
    auto made =
        source.create_route_block(rig.target.text(), test::pattern_message(40), kBase, rig.relays.owner, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->route, Bytes(id.begin(), id.end()));
    const auto encoded = wire::encode_block(made->block);
    ASSERT_TRUE(encoded);
    const auto view = wire::parse_block_view(encoded->bytes());
    ASSERT_TRUE(view && wire::block_has_valid_proof(*view)) << "the block is mined";

    auto refreshed = source.create_route_block(rig.target.text(), test::pattern_message(40), kBase, rig.relays.owner,
                                               std::span<const std::uint8_t>(made->route));
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->route, made->route);

    // Once the circuit is retired, a refresh over it is refused.
    rig.pool.manager->circuits.modify(id, [](CircuitRecord& record) { record.retired = true; });
    auto stale = source.create_route_block(rig.target.text(), test::pattern_message(40), kBase, rig.relays.owner,
                                           std::span<const std::uint8_t>(made->route));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Circuit " + id + " disappeared during route build");
}

TEST(PrepareRoutedBlock, RefusalsComeInTheOrderOfTheChecks) {
    Rig rig;
    const CircuitId at_target = rig.add_to_first();
    const CircuitId elsewhere = rig.add({rig.relays.second.identity_text()});
    const std::string unattached = crypto::testing::seeded_identity(154).text();
    const std::string short_target = "peer";

    EXPECT_EQ(rig.prepare({1}, std::nullopt, short_target).error(),
              crypto::parse_circuit_target_identity(short_target).error().message())
        << "a short target is parsed before anything else";
    EXPECT_EQ(rig.prepare({1}, elsewhere).error(),
              check_explicit_route_circuit(*rig.pool.manager, elsewhere,
                                           std::vector<std::string>{rig.relays.first.identity_text()})
                  .error()
                  .message())
        << "an explicit circuit that does not end at the target's relays";
    EXPECT_EQ(rig.prepare({1}, elsewhere, unattached).error(),
              "No authenticated relay attachment is known for target " + unattached.substr(0, 8))
        << "no relay list: the attachment text comes first";

    rig.pool.manager->circuits.modify(at_target, [](CircuitRecord& record) { record.retired = true; });
    EXPECT_EQ(rig.prepare({1}, at_target).error(), "Circuit " + at_target + " disappeared during route build")
        << "a circuit retired after it was chosen";
    const auto none = rig.prepare({1});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("No authenticated circuit is available for target " +
                                         rig.target.text().substr(0, 8) + ": "))
        << none.error();
}

TEST(NoRouteError, TheTargetIsCutToEightBytesAtACharacterBoundary) {
    EXPECT_EQ(no_route_error("peer", "none"), "No authenticated circuit is available for target peer: none");
    EXPECT_EQ(no_route_error("abcdefghij", "none"), "No authenticated circuit is available for target abcdefgh: none");
    // "é" takes bytes 8 and 9: the cut moves back before it.
    EXPECT_EQ(no_route_error("abcdefg\xC3\xA9xyz", "none"),
              "No authenticated circuit is available for target abcdefg: none");
}

}  // namespace
}  // namespace korvane::relay::circuit
