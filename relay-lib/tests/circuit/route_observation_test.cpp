#include "relay/circuit/route_observation.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/route_selection.hpp"
#include "support/circuit_pool.hpp"

#include <vector>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
namespace logging = platform::logging;
using test_support::CircuitPool;
constexpr std::string_view kChangedText = "Authenticated route lease changed";

CostDuration millis(std::uint64_t ms) {
    return CostDuration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
}

// A candidate whose expected delivery is its latency (no mining time).
RouteCandidate timed(const CircuitId& id, std::uint64_t latency_ms, std::uint64_t noise_ms = 1) {
    RouteCandidate candidate;
    candidate.circuit_id = id;
    candidate.score.latency_us = latency_ms * 1000;
    candidate.score.authenticated_work = 16;
    candidate.score.relay_hops = 1;
    candidate.score.verified = true;
    candidate.score.delivery = DeliveryCost{
        .expected = millis(latency_ms), .noise = millis(noise_ms), .exceeds_staleness_budget = latency_ms > 7000};
    return candidate;
}

RouteCandidate untimed(const CircuitId& id, std::uint64_t work, std::optional<unsigned __int128> latency_us) {
    RouteCandidate candidate = timed(id, 0);
    candidate.score.delivery.reset();
    candidate.score.latency_us = latency_us;
    candidate.score.authenticated_work = work;
    return candidate;
}

// Three usable circuits from "owner" to relays "peer" is attached to, and a
// lease of the first that was established by a replacement 20 s ago.
class RouteObservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.attach("peer", {"r1", "r2", "r3"});
        c1 = pool.add_usable({"owner", "r1"});
        c2 = pool.add_usable({"owner", "r2"});
        c3 = pool.add_usable({"owner", "r3"});
        lease.circuit_id = c1;
        lease.established_at = now() - 20s;
    }

    platform::runtime::Instant now() const { return pool.clock->now(); }

    // One evaluation; the outcome becomes the lease.
    std::optional<LeaseObservation> evaluate(const std::vector<RouteCandidate>& candidates) {
        auto published = reevaluate_route_lease(*pool.manager, key, lease, candidates, 7, 9);
        EXPECT_TRUE(published) << published.error();
        if (!published) return std::nullopt;
        lease = published->lease;
        return published->observation;
    }

    CircuitPool pool;
    CircuitId c1, c2, c3;
    RouteKey key = route_key("owner", "peer");
    RouteLease lease;
};

TEST_F(RouteObservationTest, AChallengerMustBeatTheIncumbentByItsMargin) {
    // Margin of a 100 ms incumbent: max(25 ms, 1 ms, 5 ms) = 25 ms.
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c2, 70)}));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_EQ(lease.pending_challenger, c2);
    EXPECT_EQ(lease.pending_count, 1u);
    EXPECT_EQ(lease.reevaluate_at, now() + 10s);
    EXPECT_EQ(lease.topology_generation, 7u);
    EXPECT_EQ(lease.quality_generation, 9u);

    // 76 + 25 is not below 100: no challenger, the pending state goes.
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c2, 76)}));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_FALSE(lease.pending_challenger);
    EXPECT_FALSE(lease.reevaluate_at);
    EXPECT_EQ(pool.manager->route_leases.get(key)->pending_challenger, std::nullopt);
}

TEST_F(RouteObservationTest, AChallengerWinsAfterTwoEvaluationsTenSecondsApart) {
    const std::vector<RouteCandidate> candidates{timed(c1, 100), timed(c2, 70)};
    const auto first_seen = now();
    EXPECT_FALSE(evaluate(candidates));
    pool.clock->advance(4s);
    EXPECT_FALSE(evaluate(candidates));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_EQ(lease.pending_count, 2u);
    EXPECT_EQ(lease.pending_since, first_seen);
    EXPECT_EQ(lease.reevaluate_at, first_seen + 10s);

    pool.clock->advance(7s);
    logging::TestSink sink;
    auto published = reevaluate_route_lease(*pool.manager, key, lease, candidates, 7, 9);
    published = log_route_lease_change(*pool.manager, std::move(published));
    ASSERT_TRUE(published && published->observation);
    EXPECT_EQ(published->lease.circuit_id, c2);
    EXPECT_EQ(published->lease.established_at, now());
    EXPECT_FALSE(published->lease.pending_challenger);
    EXPECT_EQ(published->observation->change.reason, RouteReplacementReason::SustainedImprovement);
    EXPECT_EQ(published->observation->change.old_score, candidates[0].score);
    EXPECT_EQ(published->observation->change.new_score, candidates[1].score);

    ASSERT_EQ(sink.count(kRouteLogTarget, kChangedText), 1u);
    const auto event = sink.events().front();
    EXPECT_EQ(event.level, logging::Level::info);
    EXPECT_EQ(event.field("reason"), "SustainedImprovement");
    EXPECT_EQ(event.field("ineligibility"), "none");
    EXPECT_EQ(event.field("old_circuit_id"), c1);
    EXPECT_EQ(event.field("old_first_hop"), "r1");
    EXPECT_EQ(event.field("cached_old_circuit_id"), c1);
    EXPECT_EQ(event.field("new_circuit_id"), c2);
    EXPECT_EQ(event.field("new_first_hop"), "r2");
    EXPECT_EQ(event.field("topology_generation"), "7");
    EXPECT_EQ(event.field("quality_generation"), "9");
    EXPECT_EQ(event.field("new_score"), debug_form(candidates[1].score));
    std::vector<std::string> names;
    for (const auto& [name, value] : event.fields)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"publication_unix_ns", "publication_to_emission_ns", "reason",
                                               "ineligibility", "old_circuit_id", "old_first_hop",
                                               "old_topology_generation", "old_quality_generation",
                                               "cached_old_circuit_id", "new_circuit_id", "new_first_hop",
                                               "topology_generation", "quality_generation", "old_score", "new_score"}));
}

TEST_F(RouteObservationTest, ADifferentChallengerStartsTheCountAgain) {
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c2, 70)}));
    pool.clock->advance(5s);
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c3, 70)}));
    EXPECT_EQ(lease.pending_challenger, c3);
    EXPECT_EQ(lease.pending_count, 1u);
    pool.clock->advance(7s);
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c2, 70)}));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_EQ(lease.pending_challenger, c2);
    EXPECT_EQ(lease.pending_count, 1u);
    EXPECT_EQ(lease.pending_since, now());
}

TEST_F(RouteObservationTest, AnUnprovenLeaseYieldsAtOnceToADominatingCircuit) {
    lease.established_at.reset();
    // 40 + max(20, 5) = 60 < 80 ms; 40 ms faster and 4000 < 6000.
    const auto seen = evaluate({timed(c1, 80, 0), timed(c2, 40, 0)});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->change.reason, RouteReplacementReason::InitialDominance);
    EXPECT_EQ(lease.circuit_id, c2);
    EXPECT_EQ(lease.established_at, now());
    EXPECT_EQ(pool.manager->route_leases.get(key)->circuit_id, c2);
}

TEST_F(RouteObservationTest, ANewLeaseHoldsForTenSeconds) {
    const auto established = now() - 3s;
    lease.established_at = established;
    EXPECT_FALSE(evaluate({timed(c1, 100), timed(c2, 40)}));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_FALSE(lease.pending_challenger);
    EXPECT_EQ(lease.reevaluate_at, established + 10s);
}

TEST_F(RouteObservationTest, WithoutADeliveryEstimateAnEighthOfTheWorkChallenges) {
    // Cheapest first, then an unknown latency before a known one.
    EXPECT_FALSE(evaluate({untimed(c1, 800, 50'000), untimed(c2, 100, 10'000), untimed(c3, 100, std::nullopt)}));
    EXPECT_EQ(lease.pending_challenger, c3);
    // 101 × 8 > 800: not cheap enough, and neither dominates (no faster one).
    EXPECT_FALSE(evaluate({untimed(c1, 800, 50'000), untimed(c2, 101, 60'000)}));
    EXPECT_FALSE(lease.pending_challenger);
    // Failing that, the best dominating circuit.
    EXPECT_FALSE(evaluate({untimed(c1, 800, 90'000), untimed(c2, 500, 40'000), untimed(c3, 800, 30'000)}));
    EXPECT_EQ(lease.pending_challenger, c3);
}

TEST_F(RouteObservationTest, HeldCircuitsNeverChallenge) {
    RouteCandidate held = timed(c2, 10);
    held.score.held = true;
    EXPECT_FALSE(evaluate({timed(c1, 100), held}));
    EXPECT_FALSE(lease.pending_challenger);
}

TEST_F(RouteObservationTest, AnIncumbentOutsideTheCandidatesKeepsItsCircuit) {
    EXPECT_FALSE(evaluate({timed(c2, 10)}));
    EXPECT_EQ(lease.circuit_id, c1);
    EXPECT_FALSE(lease.pending_challenger);
}

TEST_F(RouteObservationTest, OverBudgetNeverReplacesWithinBudget) {
    EXPECT_FALSE(evaluate({timed(c1, 6'900), timed(c2, 7'500)}));
    EXPECT_FALSE(lease.pending_challenger);
    EXPECT_FALSE(evaluate({timed(c1, 7'500), timed(c2, 6'900)}));
    EXPECT_EQ(lease.pending_challenger, c2);
}

TEST_F(RouteObservationTest, PublishingTheCachedCircuitAgainLogsNothing) {
    const auto publish = [&](const CircuitId& id) {
        LeaseChange change;
        change.reason = RouteReplacementReason::InitialNoPrior;
        return publish_route_lease(*pool.manager, key, new_route_lease(*pool.manager, id, 1, 1), change);
    };
    auto first = publish(c2);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->observation);
    auto second = publish(c2);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->observation);

    ASSERT_TRUE(remove_circuit(*pool.manager, c3));
    const auto removed = publish(c3);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "selected circuit was removed before lease publication");
    EXPECT_EQ(pool.manager->route_leases.get(key)->circuit_id, c2);
}

}  // namespace
}  // namespace korvane::relay::circuit
