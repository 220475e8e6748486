// The circuit plan: how the budget is shared among targets, and what one
// planning round records on the circuit manager when there is nothing to
// build (no target, or targets no relay reaches yet).
#include "corvat/network/circuits/circuit_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/dht/node_record.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::circuits {
namespace {

namespace rt = platform::runtime;

TEST(TargetQuotas, ShareTheBudgetWithTheRemainderToTheFirstTargets) {
    struct Case {
        std::uint64_t budget;
        std::size_t targets;
        std::vector<std::uint64_t> quotas;
    };
    const std::vector<Case> cases{
        {10, 3, {4, 3, 3}}, {12, 12, std::vector<std::uint64_t>(12, 1)}, {10, 1, {10}}, {10, 4, {3, 3, 2, 2}},
        {10, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(target_quotas(c.budget, c.targets), c.quotas) << c.budget << " among " << c.targets;
}

class CircuitPlanTest : public ::testing::Test {
protected:
    std::shared_ptr<relay::circuit::CircuitManager> circuits_with(std::uint64_t max_circuits) {
        auto config = std::make_shared<relay::config::NetworkConfig>();
        config->routing.max_circuits = max_circuits;
        return relay::circuit::new_circuit_manager(config, clock_, runtime_.handle());
    }

    static std::vector<std::string> keys(std::uint32_t n) {
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < n; ++i)
            out.push_back(test::numbered_identity(i)->text());
        return out;
    }

    rt::Runtime runtime_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
};

TEST_F(CircuitPlanTest, WithNoTargetOnlyTheBudgetAndTheRetirementSweepRun) {
    auto circuits = circuits_with(0);
    plan_target_circuits(*circuits, {});
    EXPECT_EQ(relay::circuit::circuit_capacity(*circuits), 1u) << "at least 1";
    EXPECT_EQ(circuits->planning_epoch.load(), 1u);
    EXPECT_FALSE(circuits->planning_state.planned) << "the planning state is left as it was";

    auto configured = circuits_with(10);
    plan_target_circuits(*configured, {});
    plan_target_circuits(*configured, {});
    EXPECT_EQ(relay::circuit::circuit_capacity(*configured), 10u);
    EXPECT_EQ(configured->planning_epoch.load(), 2u);
    EXPECT_EQ(configured->circuits.size(), 0u);
}

TEST_F(CircuitPlanTest, MoreTargetsThanTheConfiguredCircuitsRaiseTheBudgetToOneEach) {
    auto circuits = circuits_with(10);
    const auto targets = keys(12);
    plan_target_circuits(*circuits, targets);
    EXPECT_EQ(relay::circuit::circuit_capacity(*circuits), 12u);

    // Repeated targets count once.
    std::vector<std::string> twice = keys(3);
    twice.insert(twice.end(), twice.begin(), twice.end());
    plan_target_circuits(*circuits, twice);
    EXPECT_EQ(relay::circuit::circuit_capacity(*circuits), 10u) << "the budget follows the targets down again";
}

// The first round with targets records what it saw; a second round over
// an unchanged pool finds nothing new, one after a verification was stored
// or the circuits changed does.
TEST_F(CircuitPlanTest, ThePlanningStateFollowsTheChangeCounterAndTheVerifiedCircuitCount) {
    auto circuits = circuits_with(10);
    const auto targets = keys(3);
    plan_target_circuits(*circuits, targets);
    ASSERT_TRUE(circuits->planning_state.planned);
    const std::uint64_t seen = circuits->planning_state.change_counter_seen;
    EXPECT_EQ(seen, relay::circuit::circuit_change_generation(*circuits));

    circuits->verified_circuit_count.fetch_add(1);
    plan_target_circuits(*circuits, targets);
    EXPECT_EQ(circuits->planning_state.other_counter_seen, 1u);

    relay::circuit::signal_circuit_change(*circuits);
    plan_target_circuits(*circuits, targets);
    EXPECT_EQ(circuits->planning_state.change_counter_seen, seen + 1);
}

// Trimming: an owner with more circuits than its quota keeps only its
// quota, and the removal is signalled as a change.
TEST_F(CircuitPlanTest, ATargetAboveItsQuotaIsTrimmedToIt) {
    auto circuits = circuits_with(3);
    relay::circuit::set_hop_range(*circuits, 1, 1);
    const auto owners = keys(3);
    for (std::uint32_t r = 0; r < 3; ++r) {
        std::vector<relay::dht::NodeRecord> path{
            relay::dht::new_node_record(owners[1], "0.0.0.0", 0, 0, 1),
            relay::dht::new_node_record(test::numbered_identity(100 + r)->text(), "127.0.0.1",
                                        static_cast<std::uint16_t>(4000 + r), relay::dht::relay_node_type, 1)};
        ASSERT_TRUE(
            relay::circuit::register_circuit(*circuits, std::move(path), relay::circuit::RegistrationMode::planned))
            << r;
    }
    ASSERT_EQ(circuits->circuits.size(), 3u);
    const std::uint64_t before = relay::circuit::circuit_change_generation(*circuits);
    plan_target_circuits(*circuits, owners);
    EXPECT_EQ(circuits->circuits.size(), 1u) << "a budget of 3 gives each of the three owners 1";
    EXPECT_GT(relay::circuit::circuit_change_generation(*circuits), before);
}

}  // namespace
}  // namespace korvane::corvat::network::circuits
