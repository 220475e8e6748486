#include "relay/circuit/route_balance.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace korvane::relay::circuit {
namespace {

RouteCandidate offered(std::string id, std::uint64_t work, std::optional<unsigned __int128> latency_us = 50'000) {
    RouteCandidate candidate;
    candidate.circuit_id = std::move(id);
    candidate.score.latency_us = latency_us;
    candidate.score.authenticated_work = work;
    candidate.score.relay_hops = 1;
    candidate.score.verified = true;
    return candidate;
}

std::vector<std::string> choose(BalancerState& state, const std::vector<RouteCandidate>& candidates, int calls) {
    std::vector<std::string> chosen;
    for (int i = 0; i < calls; ++i)
        chosen.push_back(balance_route_circuit(state, candidates).value_or("<none>"));
    return chosen;
}

TEST(BalanceRouteCircuit, HalfTheWorkIsChosenTwiceAsOften) {
    BalancerState state;
    const std::vector<RouteCandidate> candidates{offered("a", 100), offered("b", 200)};
    EXPECT_EQ(choose(state, candidates, 3), (std::vector<std::string>{"a", "b", "a"}));
    // Weights 1,000,000 and 500,000 sum to 1,500,000 and the cycle closes.
    EXPECT_EQ(state.current.at("a"), 0);
    EXPECT_EQ(state.current.at("b"), 0);
}

TEST(BalanceRouteCircuit, EqualWeightsGoToTheLowerLatencyThenTheSmallerId) {
    BalancerState by_latency;
    EXPECT_EQ(choose(by_latency, {offered("a", 100, 60'000), offered("b", 100, 40'000)}, 2),
              (std::vector<std::string>{"b", "a"}));
    BalancerState by_id;
    EXPECT_EQ(choose(by_id, {offered("a", 100), offered("b", 100)}, 2), (std::vector<std::string>{"a", "b"}));
    BalancerState unknown_latency;
    EXPECT_EQ(choose(unknown_latency, {offered("a", 100, std::nullopt), offered("b", 100, 90'000)}, 1),
              (std::vector<std::string>{"b"}));
}

TEST(BalanceRouteCircuit, ACandidateThatLeftStartsAgainFromZero) {
    BalancerState state;
    const std::vector<RouteCandidate> both{offered("a", 100), offered("b", 200)};
    choose(state, both, 1);  // a: -500,000; b: 500,000
    EXPECT_EQ(choose(state, {offered("a", 100)}, 1), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(state.current.contains("b"));
    // b returns at 0 + 500,000, level with a at -500,000 + 1,000,000: the
    // tie goes to a. Had b kept its 500,000 it would have won.
    EXPECT_EQ(choose(state, both, 1), (std::vector<std::string>{"a"}));
    EXPECT_EQ(state.current.at("b"), 500'000);
}

TEST(BalanceRouteCircuit, AVeryExpensiveCircuitKeepsWeightOne) {
    BalancerState state;
    const std::vector<RouteCandidate> candidates{offered("cheap", 1), offered("costly", 5'000'000)};
    std::map<std::string, int> counts;
    for (const std::string& id : choose(state, candidates, 1'000'001))
        ++counts[id];
    EXPECT_EQ(counts["costly"], 1);
    EXPECT_EQ(counts["cheap"], 1'000'000);
}

TEST(BalanceRouteCircuit, NothingToChooseFrom) {
    BalancerState state;
    EXPECT_FALSE(balance_route_circuit(state, {}));
    // Zero work everywhere gives every candidate weight 1.
    EXPECT_EQ(choose(state, {offered("a", 0), offered("b", 0)}, 2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace korvane::relay::circuit
