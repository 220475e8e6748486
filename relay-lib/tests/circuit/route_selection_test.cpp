#include "relay/circuit/route_selection.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/route_balance.hpp"
#include "relay/circuit/route_observation.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "support/circuit_pool.hpp"

#include <barrier>
#include <shared_mutex>
#include <thread>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
namespace logging = platform::logging;
using pow::express;
using test_support::CircuitPool;
constexpr std::string_view kChangedText = "Authenticated route lease changed";

RouteRequest request_to(std::string target, std::vector<std::string> relays) {
    return RouteRequest{.owner = "owner",
                        .target = std::move(target),
                        .target_relays = std::move(relays),
                        .payload_bytes = 1,
                        .base_difficulty = pow::smallest_difficulty(false)};
}

// The circuits the route's balancer was offered at its last selection.
std::size_t balanced_candidates(CircuitManager& manager, const RouteRequest& request) {
    const auto balancer = manager.route_balancers.get(route_key(request.owner, request.target));
    if (!balancer) return 0;
    const std::lock_guard guard((*balancer)->lock);
    return (*balancer)->state.current.size();
}

void link(CircuitPool& pool, std::string_view from, std::string_view to) {
    std::unique_lock write(pool.manager->route_graph_lock);
    routing::route_graph_add_edge(pool.manager->route_graph, from, to, 1'000'000'000, 1);
}

TEST(SelectRouteLease, DominatedCircuitsAreLeftOut) {
    struct Row {
        unsigned __int128 faster_us;
        unsigned __int128 slower_us;
        std::size_t offered;
    };
    for (const Row& row : {Row{30'000, 60'000, 1}, Row{50'000, 60'000, 2}}) {
        CircuitPool pool;
        pool.attach("peer", {"r1", "r2"});
        const CircuitId fast = pool.add_usable({"owner", "r1"});
        const CircuitId slow = pool.add_usable({"owner", "r2"});
        pool.set_latency(fast, row.faster_us);
        pool.set_latency(slow, row.slower_us);
        const RouteRequest request = request_to("peer", {"r1", "r2"});
        const auto lease = select_route_lease(*pool.manager, request, std::nullopt);
        ASSERT_TRUE(lease) << lease.error();
        EXPECT_EQ(balanced_candidates(*pool.manager, request), row.offered);
        // Equal weights: the lower latency wins the first lease.
        EXPECT_EQ(lease->circuit_id, fast);
    }
}

TEST(SelectRouteLease, OnlyTheFewestRelaysSurvive) {
    CircuitPool pool;
    pool.attach("peer", {"r1", "r3"});
    const CircuitId short_slow = pool.add_usable({"owner", "r1"});
    const CircuitId long_fast = pool.add_usable({"owner", "r2", "r3"});
    pool.set_latency(short_slow, 90'000);
    pool.set_latency(long_fast, 10'000);
    const RouteRequest request = request_to("peer", {"r1", "r3"});
    const auto lease = select_route_lease(*pool.manager, request, std::nullopt);
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(lease->circuit_id, short_slow);
    EXPECT_EQ(balanced_candidates(*pool.manager, request), 1u);
}

TEST(SelectRouteLease, OneCandidateWithoutADeliveryEstimateSkipsTheDeliveryFilter) {
    // r1: 50 ms at work 128; r2: 200 ms at work 16 (neither dominates); the
    // mining estimate is zero, so delivery is the latency alone.
    for (const bool with_unknown : {false, true}) {
        CircuitPool pool;
        pool.attach("peer", {"r1", "r2", "r3"});
        const CircuitId quick = pool.add_usable({"owner", "r1"});
        const CircuitId cheap = pool.add_usable({"owner", "r2"});
        pool.set_policy("r1", express(4));
        pool.set_latency(quick, 50'000);
        pool.set_latency(cheap, 200'000);
        if (with_unknown) pool.add_usable({"owner", "r3"});  // latency unknown
        pow::record_pow_solve_time(pool.manager->pow_rate_estimator, express(1), {0, 0});
        const RouteRequest request = request_to("peer", {"r1", "r2", "r3"});
        const auto lease = select_route_lease(*pool.manager, request, std::nullopt);
        ASSERT_TRUE(lease) << lease.error();
        // Without the unknown one, 200 ms is beyond 50 ms plus its 12.5 ms margin.
        EXPECT_EQ(balanced_candidates(*pool.manager, request), with_unknown ? 3u : 1u);
    }
}

TEST(SelectRouteLease, AnEmptyPoolFailsWithTheCountedText) {
    CircuitPool pool;
    pool.attach("peer", {"r1", "r2"});
    logging::TestSink sink;
    const auto lease = select_route_lease(*pool.manager, request_to("peer", {"r1", "r2"}), std::nullopt);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(),
              "no verified circuit reaches the target's relays (0 awaiting verification, 0 quarantined or suspect)");
    EXPECT_EQ(pool.manager->circuits.size(), 0u);
    EXPECT_EQ(pool.manager->route_leases.size(), 0u);
    EXPECT_EQ(sink.count(kRouteLogTarget, kChangedText), 0u);
}

TEST(SelectRouteLease, NoCandidateRequestsOneCircuitPerTargetRelay) {
    CircuitPool pool;
    pool.attach("peer", {"r1", "r2"});
    {
        std::unique_lock write(pool.manager->route_graph_lock);
        routing::route_graph_add_node(pool.manager->route_graph, test_support::client_node("owner"));
    }
    link(pool, "owner", "r1");
    link(pool, "owner", "r2");
    pool.set_policy("r1", express(1));
    pool.set_policy("r2", express(1));
    // A usable circuit that is backed off counts as quarantined.
    const CircuitId backed_off = pool.add_usable({"owner", "r2"});
    health_record_for(*pool.manager, backed_off,
                      [&](CircuitHealth& health) { health.backoff_until = pool.clock->now() + 2s; });

    const auto lease = select_route_lease(*pool.manager, request_to("peer", {"r1", "r2"}), std::nullopt);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(),
              "no verified circuit reaches the target's relays (1 awaiting verification, 1 quarantined or suspect)");
    // owner -> r2 exists already; one new circuit, to r1, awaits verification.
    std::vector<std::string> terminals;
    pool.manager->circuits.for_each(
        [&](const CircuitId&, const CircuitRecord& record) { terminals.push_back(record.path.back().identity); });
    std::ranges::sort(terminals);
    EXPECT_EQ(terminals, (std::vector<std::string>{"r1", "r2"}));
}

TEST(SelectRouteLease, ARetiredLeaseIsReplacedAwayFromItsFirstRelay) {
    CircuitPool pool;
    pool.attach("peer", {"r3", "r4"});
    const CircuitId leased = pool.add_usable({"owner", "r1", "r3"});
    const CircuitId same_first = pool.add_usable({"owner", "r1", "r4"});
    const CircuitId elsewhere = pool.add_usable({"owner", "r2", "r4"});
    const RouteRequest request = request_to("peer", {"r3", "r4"});
    const RouteKey key = route_key(request.owner, request.target);
    RouteLease old;
    old.circuit_id = leased;
    old.topology_generation = pool.manager->change_counter.load();
    old.quality_generation = pool.manager->quality_generation.load();
    pool.manager->route_leases.insert(key, old);
    pool.manager->circuits.modify(leased, [](CircuitRecord& record) { record.retired = true; });

    logging::TestSink sink;
    const auto lease = select_route_lease(*pool.manager, request, old);
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(lease->circuit_id, elsewhere);
    EXPECT_NE(lease->circuit_id, same_first);
    EXPECT_FALSE(lease->established_at);
    ASSERT_EQ(sink.count(kRouteLogTarget, kChangedText), 1u);
    const auto event = sink.events().front();
    EXPECT_EQ(event.field("reason"), "IneligiblePrior");
    EXPECT_EQ(event.field("ineligibility"), "Draining");
    EXPECT_EQ(event.field("old_circuit_id"), leased);
    EXPECT_EQ(event.field("old_first_hop"), "r1");
    EXPECT_EQ(event.field("new_first_hop"), "r2");
    EXPECT_EQ(event.field("old_score"), "none");
}

TEST(SelectRouteLease, AnUnchangedLeaseTakesTheFastPath) {
    CircuitPool pool;
    pool.attach("peer", {"r1"});
    const CircuitId id = pool.add_usable({"owner", "r1"});
    const RouteRequest request = request_to("peer", {"r1"});
    const auto first = select_route_lease(*pool.manager, request, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->circuit_id, id);

    // The fast path hands the given lease back without looking at the cache.
    pool.manager->route_leases.clear();
    auto again = select_route_lease(*pool.manager, request, *first);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->prepared_route, first->prepared_route);
    EXPECT_EQ(pool.manager->route_leases.size(), 0u);

    // A moved generation sends the selection down the slow path, which
    // publishes a lease stamped with it.
    pool.manager->quality_generation.fetch_add(1);
    again = select_route_lease(*pool.manager, request, *first);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->quality_generation, first->quality_generation + 1);
    EXPECT_EQ(pool.manager->route_leases.size(), 1u);

    // So does a lease due for re-evaluation, and one whose circuit is unusable.
    RouteLease due = *again;
    due.reevaluate_at = pool.clock->now();
    pool.manager->route_leases.clear();
    ASSERT_TRUE(select_route_lease(*pool.manager, request, due));
    EXPECT_EQ(pool.manager->route_leases.size(), 1u);
    health_record_for(*pool.manager, id, [](CircuitHealth& health) { health.held_targets["peer"] = {}; });
    const auto unusable = select_route_lease(*pool.manager, request, *again);
    ASSERT_FALSE(unusable);
}

TEST(SelectRouteLease, AUsableLeaseIsReevaluatedWhenThePoolChanges) {
    CircuitPool pool;
    pool.attach("peer", {"r1", "r2"});
    const CircuitId slow = pool.add_usable({"owner", "r1"});
    pool.set_latency(slow, 80'000);
    const RouteRequest request = request_to("peer", {"r1", "r2"});
    const auto first = select_route_lease(*pool.manager, request, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->circuit_id, slow);

    const CircuitId fast = pool.add_usable({"owner", "r2"});
    pool.set_latency(fast, 40'000);
    logging::TestSink sink;
    const auto second = select_route_lease(*pool.manager, request, *first);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->circuit_id, fast);
    EXPECT_EQ(second->topology_generation, pool.manager->change_counter.load());
    ASSERT_EQ(sink.count(kRouteLogTarget, kChangedText), 1u);
    EXPECT_EQ(sink.events().front().field("reason"), "InitialDominance");
}

TEST(SelectRouteLease, ConcurrentSelectionsForOneKeyPublishOneLease) {
    CircuitPool pool;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round)
        pool.attach("peer" + std::to_string(round), {"r1", "r2"});
    pool.add_usable({"owner", "r1"});
    pool.add_usable({"owner", "r2"});
    logging::TestSink sink;
    for (int round = 0; round < kRounds; ++round) {
        const RouteRequest request = request_to("peer" + std::to_string(round), {"r1", "r2"});
        std::barrier start(2);
        std::optional<CircuitId> chosen[2];
        const auto select = [&](int which) {
            start.arrive_and_wait();
            if (auto lease = select_route_lease(*pool.manager, request, std::nullopt))
                chosen[which] = lease->circuit_id;
        };
        std::thread other(select, 1);
        select(0);
        other.join();
        ASSERT_TRUE(chosen[0] && chosen[1]);
        EXPECT_EQ(*chosen[0], *chosen[1]);
        EXPECT_EQ(sink.count(kRouteLogTarget, kChangedText), static_cast<std::size_t>(round + 1));
    }
}

TEST(RouteKey, HashesOwnerZeroByteAndTarget) {
    const std::array<std::uint8_t, 1> zero{0};
    EXPECT_EQ(route_key("owner", "peer"),
              crypto::Blake3Hasher().update("owner").update(zero).update("peer").finalize());
    EXPECT_NE(route_key("owner", "peer"), route_key("other", "peer"));
    EXPECT_NE(route_key("ab", "c"), route_key("a", "bc"));
}

class RouteToTargetKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.attach(target, {"r1"});
        id = pool.add_usable({owner_text, "r1"});
    }

    std::expected<platform::text::SharedText, RouteSelectionError> route(
        std::string_view to, std::optional<std::string_view> circuit = std::nullopt,
        pow::Difficulty base = pow::smallest_difficulty(false)) {
        return route_to_target_key(*pool.manager, to, 100, base, owner.public_key(), circuit);
    }

    CircuitPool pool;
    crypto::IdentityKey owner = crypto::IdentityKey::generate();
    std::string owner_text = owner.text();
    std::string target = crypto::IdentityKey::generate().text();
    CircuitId id;
};

TEST_F(RouteToTargetKeyTest, SelectsThroughTheLease) {
    const auto routed = route(target);
    ASSERT_TRUE(routed) << routed.error();
    EXPECT_EQ(*routed, id);
    EXPECT_TRUE(pool.manager->route_leases.get(route_key(owner_text, target)));
}

TEST_F(RouteToTargetKeyTest, RefusalsNameTheirCause) {
    const std::string stranger = crypto::IdentityKey::generate().text();
    pool.attach(stranger, {"r2"});
    const CircuitId to_r2 = pool.add_usable({owner_text, "r2"});
    pow::Difficulty no_passes = pow::smallest_difficulty(false);
    no_passes.t_cost = 0;
    struct Row {
        const char* name;
        std::expected<platform::text::SharedText, RouteSelectionError> result;
        std::string text;
    };
    const Row rows[] = {
        {"invalid base difficulty", route(target, std::nullopt, no_passes),
         std::string(pow::to_string(pow::DifficultyFault::TCostRange))},
        {"unattached target", route(crypto::IdentityKey::generate().text()), "No authenticated target attachment"},
        {"explicit circuit gone", route(target, std::string_view("gone")), "Circuit gone is no longer active"},
        {"explicit circuit elsewhere", route(target, std::string_view(to_r2)),
         "Circuit " + to_r2 + " does not terminate at a relay attached to the target"},
    };
    for (const Row& row : rows) {
        ASSERT_FALSE(row.result) << row.name;
        EXPECT_EQ(row.result.error().message(), row.text) << row.name;
    }
    const auto unparsable = route("not an identity");
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().message().starts_with("Invalid circuit target identity: "));
    const auto explicit_circuit = route(target, std::string_view(id));
    ASSERT_TRUE(explicit_circuit);
    EXPECT_EQ(*explicit_circuit, id);
}

}  // namespace
}  // namespace korvane::relay::circuit
