#include "relay/circuit/route_candidate.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/health_probing.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "support/circuit_pool.hpp"

#include <shared_mutex>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using pow::express;
using pow::normal;
using test_support::CircuitPool;

// "owner" -> r1, usable for "peer", which is attached to r1; payloads of
// one byte, so a relay's difficulty is scaled by one step.
class RouteCandidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.attach("peer", {"r1"});
        id = pool.add_usable({"owner", "r1"});
    }

    std::optional<RouteCandidate> candidate() { return build_route_candidate(*pool.manager, pool.record(id), request); }

    void learn_rate(const pow::Difficulty& solved, pow::SolveDuration elapsed) {
        pow::record_pow_solve_time(pool.manager->pow_rate_estimator, solved, elapsed);
    }

    void set_verifications(std::uint32_t count, Duration rttvar) {
        health_record_for(*pool.manager, id, [&](CircuitHealth& health) {
            health.verification_count = count;
            health.rtt.rttvar = rttvar;
        });
    }

    CircuitPool pool;
    CircuitId id;
    RouteRequest request{.owner = "owner",
                         .target = "peer",
                         .target_relays = {"r1"},
                         .payload_bytes = 1,
                         .base_difficulty = pow::smallest_difficulty(false)};
};

TEST_F(RouteCandidateTest, TheScoreCarriesTheCircuitAndTheScaledWork) {
    pool.set_policy("r1", express(10));
    pool.set_latency(id, 30'000);
    const auto scored = candidate();
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->circuit_id, id);
    EXPECT_EQ(scored->score.latency_us, 30'000u);
    // An express difficulty counts with its carried t_cost 1 and m_cost 8.
    EXPECT_EQ(scored->score.authenticated_work, 8'192u);
    EXPECT_EQ(scored->score.relay_hops, 1u);
    EXPECT_TRUE(scored->score.verified);
    EXPECT_FALSE(scored->score.held);
    // No mining sample of the mode yet.
    EXPECT_FALSE(scored->score.delivery);
}

TEST_F(RouteCandidateTest, ExpectedDeliveryIsTheMiningEstimatePlusTheLatency) {
    pool.set_policy("r1", normal(1, 8, 1, 8));  // work 2,048
    // 2.048 s for work 1,024 gives 0.002 s per unit; 4.096 s then moves the
    // mean an eighth of the way to 0.004: 0.00225 s per unit.
    learn_rate(normal(1, 8, 1, 7), {2, 48'000'000});
    learn_rate(normal(1, 8, 1, 7), {4, 96'000'000});
    pool.set_latency(id, 0);
    auto scored = candidate();
    ASSERT_TRUE(scored && scored->score.delivery);
    EXPECT_EQ(scored->score.delivery->expected, (CostDuration{4, 608'000'000}));
    EXPECT_FALSE(scored->score.delivery->exceeds_staleness_budget);

    // A sample of another mode leaves this estimate alone.
    learn_rate(express(4), {100, 0});
    scored = candidate();
    ASSERT_TRUE(scored && scored->score.delivery);
    EXPECT_EQ(scored->score.delivery->expected, (CostDuration{4, 608'000'000}));
}

TEST_F(RouteCandidateTest, SevenSecondsExactlyIsWithinTheStalenessBudget) {
    pool.set_policy("r1", normal(1, 8, 1, 8));
    learn_rate(normal(1, 8, 1, 8), {6, 500'000'000});  // 6.5 s for this very difficulty
    struct Row {
        unsigned __int128 latency_us;
        CostDuration expected;
        bool exceeds;
    };
    for (const Row& row : {Row{500'000, {7, 0}, false}, Row{500'001, {7, 1'000}, true}}) {
        pool.set_latency(id, row.latency_us);
        const auto scored = candidate();
        ASSERT_TRUE(scored && scored->score.delivery);
        EXPECT_EQ(scored->score.delivery->expected, row.expected);
        EXPECT_EQ(scored->score.delivery->exceeds_staleness_budget, row.exceeds);
    }
}

TEST_F(RouteCandidateTest, NoiseNeedsFourVerifications) {
    pool.set_policy("r1", express(4));
    learn_rate(express(4), {0, 0});
    pool.set_latency(id, 10'000);
    set_verifications(3, 250ms);
    auto scored = candidate();
    ASSERT_TRUE(scored && scored->score.delivery);
    EXPECT_EQ(scored->score.delivery->noise, CostDuration{});
    set_verifications(4, 250ms);
    scored = candidate();
    ASSERT_TRUE(scored && scored->score.delivery);
    EXPECT_EQ(scored->score.delivery->noise, (CostDuration{1, 0}));
}

TEST_F(RouteCandidateTest, UnknownOrOversizedLatencyLeavesOnlyTheDeliveryOut) {
    pool.set_policy("r1", express(4));
    learn_rate(express(4), {0, 0});
    for (const std::optional<unsigned __int128> latency :
         {std::optional<unsigned __int128>{}, std::optional(static_cast<unsigned __int128>(1) << 64)}) {
        pool.set_latency(id, latency);
        const auto scored = candidate();
        ASSERT_TRUE(scored);
        EXPECT_FALSE(scored->score.delivery);
        EXPECT_EQ(scored->score.authenticated_work, 128u);
    }
}

TEST_F(RouteCandidateTest, FailuresMarkTheCandidateHeld) {
    health_record_for(*pool.manager, id, [](CircuitHealth& health) { health.failure_count = 1; });
    const auto scored = candidate();
    ASSERT_TRUE(scored);
    EXPECT_TRUE(scored->score.held);
}

TEST_F(RouteCandidateTest, OnlyUsableCircuitsWithARelayAreCandidates) {
    CircuitRecord alone = pool.record(id);
    alone.path.resize(1);
    EXPECT_FALSE(build_route_candidate(*pool.manager, alone, request));

    RouteRequest elsewhere = request;
    elsewhere.target_relays = {"r9"};
    EXPECT_FALSE(build_route_candidate(*pool.manager, pool.record(id), elsewhere));

    RouteRequest stranger = request;
    stranger.owner = "someone";
    EXPECT_FALSE(build_route_candidate(*pool.manager, pool.record(id), stranger));

    pool.attach("peer", {"r2"});
    const CircuitId longer = pool.add_usable({"owner", "r1", "r2"});
    request.target_relays = {"r1", "r2"};
    const auto scored = build_route_candidate(*pool.manager, pool.record(longer), request);
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->score.relay_hops, 2u);
    EXPECT_EQ(collect_route_candidates(*pool.manager, request).size(), 2u);
}

TEST(AuthenticatedWork, ProductSaturatesAndTheShiftWrapsAt64) {
    EXPECT_EQ(authenticated_work(normal(1, 8, 1, 8)), 2'048u);
    EXPECT_EQ(authenticated_work(express(10)), 8'192u);
    EXPECT_EQ(authenticated_work(normal(10'000, 32'768, 1, 16)), 10'000ull * 32'768 << 16);
    pow::Difficulty huge = normal(0xffffffff, 0xffffffff, 1, 1);
    EXPECT_EQ(authenticated_work(huge), ~std::uint64_t{0});
    huge = normal(1, 1, 1, 64);  // 2^(64 mod 64) = 1
    EXPECT_EQ(authenticated_work(huge), 1u);
}

TEST(Dominance, AFasterCircuitMustWinByTwentyMillisecondsAndAQuarter) {
    const auto score = [](std::optional<unsigned __int128> latency_us) {
        return CandidateScore{.latency_us = latency_us,
                              .authenticated_work = 16,
                              .relay_hops = 1,
                              .verified = true,
                              .held = false,
                              .delivery = std::nullopt};
    };
    struct Row {
        const char* name;
        CandidateScore a;
        CandidateScore b;
        bool dominates;
    };
    CandidateScore held = score(30'000);
    held.held = true;
    CandidateScore more_work = score(30'000);
    more_work.authenticated_work = 17;
    CandidateScore more_hops = score(30'000);
    more_hops.relay_hops = 2;
    CandidateScore unverified = score(60'000);
    unverified.verified = false;
    const Row rows[] = {
        {"30 ms against 60 ms", score(30'000), score(60'000), true},
        {"50 ms against 60 ms", score(50'000), score(60'000), false},
        {"60 ms against 30 ms", score(60'000), score(30'000), false},
        {"exactly 25 % faster", score(60'000), score(80'000), false},
        {"held", held, score(60'000), false},
        {"more work", more_work, score(60'000), false},
        {"more relays", more_hops, score(60'000), false},
        {"unknown latency", score(std::nullopt), score(60'000), false},
        {"against an unknown latency", score(30'000), score(std::nullopt), false},
        {"against an unverified circuit", score(30'000), unverified, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(dominates(row.a, row.b), row.dominates) << row.name;
}

TEST_F(RouteCandidateTest, ARankedRouteStartsAtARelayWithAPolicy) {
    {
        std::unique_lock write(pool.manager->route_graph_lock);
        auto& graph = pool.manager->route_graph;
        routing::route_graph_add_node(graph, test_support::client_node("owner"));
        routing::route_graph_add_node(graph, test_support::relay_node("r5"));
        routing::route_graph_add_node(graph, test_support::relay_node("r6"));
        routing::route_graph_add_edge(graph, "owner", "r5", 1'000'000'000, 1);
        routing::route_graph_add_edge(graph, "owner", "r6", 1'000'000'000, 1);
        routing::route_graph_add_edge(graph, "r6", "r5", 1'000'000'000, 1);
    }
    // r5 has no policy: the route goes through r6, which gets one.
    EXPECT_FALSE(build_ranked_route(*pool.manager, "owner", "r6"));
    pool.set_policy("r6", express(1));
    const auto via_r6 = build_ranked_route(*pool.manager, "owner", "r5");
    ASSERT_TRUE(via_r6);
    const CircuitRecord record = pool.record(*via_r6);
    ASSERT_EQ(record.path.size(), 3u);
    EXPECT_EQ(record.path[1].identity, "r6");
    EXPECT_EQ(record.path[2].identity, "r5");
    EXPECT_FALSE(build_ranked_route(*pool.manager, "owner", "r9"));
}

}  // namespace
}  // namespace korvane::relay::circuit
