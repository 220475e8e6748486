/*
 * Checks the cost estimates that compare circuits for delivery: their saturating arithmetic, their
 * ordering, the margin derived from them, and the warning given when every candidate is over the
 * staleness budget. Costs are pairs of seconds and nanoseconds, and a candidate may have no cost
 * at all. The warning is observed through a log sink that exists only while a case runs.
 */
#include "relay/circuit/delivery_cost.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "relay/circuit/route_candidate.hpp"

#include <vector>

namespace korvane::relay::circuit {
namespace {

namespace logging = platform::logging;
constexpr std::string_view kStaleText =
    "every eligible circuit exceeds the recipient staleness budget; routing through the cheapest";

// Without an expected cost the candidate's delivery score stays empty. The budget flag uses a
// strict comparison, so a cost equal to the budget is still within it.
RouteCandidate costing(std::optional<CostDuration> expected) {
    RouteCandidate candidate;
    candidate.circuit_id = "c";
    if (expected)
        candidate.score.delivery =
            DeliveryCost{.expected = *expected, .noise = {}, .exceeds_staleness_budget = *expected > kStalenessBudget};
    return candidate;
}

TEST(StalenessWarning, OnlyWhenEveryCandidateIsOverBudget) {
    struct Row {
        const char* name;
        std::vector<RouteCandidate> candidates;
        std::size_t warnings;
    };
    const Row rows[] = {
        {"one within budget", {costing(CostDuration{9, 0}), costing(CostDuration{6, 0})}, 0},
        {"all over budget", {costing(CostDuration{9, 0}), costing(CostDuration{7, 500'000'000})}, 1},
        {"one without a cost", {costing(CostDuration{9, 0}), costing(std::nullopt)}, 0},
        {"no candidates", {}, 0},
    };
    for (const Row& row : rows) {
        // A new sink for each row, so that counts and events do not carry over.
        logging::TestSink sink;
        warn_if_all_candidates_stale(row.candidates);
        EXPECT_EQ(sink.count(kDeliveryCostLogTarget, kStaleText), row.warnings) << row.name;
        if (row.warnings == 1) {
            const auto events = sink.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].level, logging::Level::warn);
            // The event reports the cheapest candidate, 7.5 s, and not the 9 s one listed first.
            EXPECT_EQ(events[0].field("expected_ms"), "7500");
            EXPECT_EQ(events[0].field("budget_ms"), "7000");
        }
    }
}

TEST(StalenessWarning, NotBuiltWhenTheTargetIsFilteredOut) {
    // The filter admits only errors for this target, and the message is a warning.
    logging::TestSink sink("relay_lib::circuit::delivery_cost=error");
    warn_if_all_candidates_stale(std::vector{costing(CostDuration{9, 0})});
    EXPECT_EQ(sink.events().size(), 0u);
}

TEST(DeliveryCost, MarginIsAQuarterTheNoiseOrFiveMilliseconds) {
    const auto margin = [](CostDuration expected, CostDuration noise) {
        return delivery_margin(DeliveryCost{.expected = expected, .noise = noise, .exceeds_staleness_budget = false});
    };
    // The margin is the largest of a quarter of the expected cost, the noise and 5 ms. Here 100 ms
    // / 4 = 25 ms beats 1 ms of noise; next, 40 ms of noise wins; then 8 ms / 4 = 2 ms is raised
    // to 5 ms.
    EXPECT_EQ(margin({0, 100'000'000}, {0, 1'000'000}), (CostDuration{0, 25'000'000}));
    EXPECT_EQ(margin({0, 100'000'000}, {0, 40'000'000}), (CostDuration{0, 40'000'000}));
    EXPECT_EQ(margin({0, 8'000'000}, {}), (CostDuration{0, 5'000'000}));
    // Whole seconds modulo 4 carry 250 ms each.
    EXPECT_EQ(margin({7, 2}, {}), (CostDuration{1, 750'000'000}));
}

TEST(DeliveryCost, OrderPutsTheBudgetFirstThenExpectedThenNoise) {
    const DeliveryCost fast_over{.expected = {0, 1}, .noise = {}, .exceeds_staleness_budget = true};
    const DeliveryCost slow_within{.expected = {6, 0}, .noise = {}, .exceeds_staleness_budget = false};
    const DeliveryCost noisy{.expected = {6, 0}, .noise = {1, 0}, .exceeds_staleness_budget = false};
    // One nanosecond over budget loses to six seconds within it: the flag is compared before the
    // cost.
    EXPECT_TRUE(delivery_order(slow_within, fast_over) < 0);
    EXPECT_TRUE(delivery_order(slow_within, noisy) < 0);
    EXPECT_TRUE(delivery_order(noisy, noisy) == 0);
}

TEST(DeliveryCost, ArithmeticSaturates) {
    EXPECT_EQ(saturating_add(kMaxCostDuration, {0, 1}), kMaxCostDuration);
    EXPECT_EQ(saturating_add({1, 600'000'000}, {0, 600'000'000}), (CostDuration{2, 200'000'000}));
    EXPECT_EQ(saturating_mul({0, 250'000'000}, 4), (CostDuration{1, 0}));
    EXPECT_EQ(saturating_mul(kMaxCostDuration, 4), kMaxCostDuration);
    EXPECT_EQ(cost_from_micros(500'001), (CostDuration{0, 500'001'000}));
    // Part milliseconds are dropped: 500.999999 ms counts as 500.
    EXPECT_EQ(whole_millis({7, 500'999'999}), 7'500u);
}

}  // namespace
}  // namespace korvane::relay::circuit
