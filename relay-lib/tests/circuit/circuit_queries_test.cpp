#include "relay/circuit/circuit_queries.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/health_probing.hpp"
#include "support/circuit_pool.hpp"

#include <algorithm>

namespace korvane::relay::circuit {
namespace {

using test_support::CircuitPool;

std::vector<CircuitId> sorted(std::vector<CircuitId> ids) {
    std::ranges::sort(ids);
    return ids;
}

TEST(CircuitQueries, AnEmptyTableGivesNothing) {
    CircuitPool pool;
    const CircuitManager& m = *pool.manager;
    EXPECT_TRUE(live_circuit_snapshots(m).empty());
    EXPECT_TRUE(live_circuit_paths(m).empty());
    EXPECT_TRUE(reroute_alternatives(m, "x", "owner", "peer", {}, {}).empty());
    EXPECT_TRUE(circuits_through_relay_pair(m, "r1", "r2").empty());
    EXPECT_TRUE(circuits_through_relays(m, std::nullopt, "r2").empty());
    EXPECT_TRUE(foreign_suspect_targets(m, "x").empty());
}

TEST(CircuitQueries, RelayQueriesMatchPositionsOfLiveCircuits) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto a = pool.add({"owner", "r1", "r2"});
    const auto b = pool.add({"owner", "r1", "r3", "r2"});
    const auto c = pool.add({"owner", "r3", "r2"});
    const auto d = pool.add({"owner", "r2"});  // one relay: in no relay query
    const auto retired = pool.add({"other", "r1", "r2"});
    m.circuits.modify(retired, [](CircuitRecord& r) { r.retired = true; });

    EXPECT_EQ(circuits_through_relay_pair(m, "r1", "r2"), std::vector<CircuitId>{a});
    EXPECT_EQ(sorted(circuits_through_relays(m, std::nullopt, "r2")), sorted({a, b, c}));
    EXPECT_EQ(circuits_through_relays(m, "r1", "r3"), std::vector<CircuitId>{b});
    EXPECT_EQ(sorted(circuits_through_relays(m, std::string_view("r1"), "r2")), sorted({a, b}));
    EXPECT_TRUE(circuits_through_relays(m, std::nullopt, "r1").empty()) << "the first relay alone never matches";

    EXPECT_EQ(live_circuit_snapshots(m).size(), 4u);
    EXPECT_EQ(live_circuit_paths(m).size(), 4u);
    m.circuits.modify(d, [](CircuitRecord& r) { r.path.resize(1); });
    EXPECT_EQ(live_circuit_paths(m).size(), 3u);
    EXPECT_EQ(live_circuit_snapshots(m).size(), 4u);
}

TEST(CircuitQueries, AlternativesAreMeasuredAgainstTheSuspectCircuit) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    pool.attach("peer", {"rx"});
    const auto suspect = pool.add_usable({"owner", "r1", "r2", "rx"});
    const auto same_first = pool.add_usable({"owner", "r1", "rx"});
    const auto disjoint = pool.add_usable({"owner", "r3", "rx"});
    pool.add_usable({"other", "r4", "rx"});  // another owner: not usable
    m.circuits.modify(disjoint, [](CircuitRecord& r) { r.latency_us = 900; });
    const std::vector<std::string> attachment{"rx"};

    auto alternatives = reroute_alternatives(m, suspect, "owner", "peer", attachment, pool.record(suspect).path);
    std::ranges::sort(alternatives, {}, &RerouteAlternative::id);
    ASSERT_EQ(alternatives.size(), 2u) << "never the suspect itself";
    for (const auto& alternative : alternatives) {
        const bool is_same = alternative.id == same_first;
        EXPECT_EQ(alternative.same_first_relay, is_same);
        EXPECT_EQ(alternative.shared_relay_count, is_same ? 2u : 1u) << "r1 and rx, or rx";
        EXPECT_EQ(alternative.latency_us, is_same ? std::nullopt : std::optional<unsigned __int128>(900));
    }
}

TEST(CircuitQueries, ForeignSuspectsLeaveTheExcludedCircuitOut) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto mine = pool.add({"owner", "r1"});
    const auto theirs = pool.add({"owner", "r2"});
    health_record_for(m, mine, [](CircuitHealth& h) { h.suspect_targets = {"a"}; });
    health_record_for(m, theirs, [](CircuitHealth& h) { h.suspect_targets = {"a", "b", "c"}; });
    auto claims = foreign_suspect_targets(m, mine);
    std::ranges::sort(claims, {}, &SuspectTargetClaim::target);
    EXPECT_EQ(claims, (std::vector<SuspectTargetClaim>{{theirs, "a"}, {theirs, "b"}, {theirs, "c"}}));
}

}  // namespace
}  // namespace korvane::relay::circuit
