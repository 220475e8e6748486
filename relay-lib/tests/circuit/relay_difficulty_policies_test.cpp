// The manager's per-relay difficulty policies: what storing one does to
// route selection's generation and to the circuits that start at the relay.
#include "relay/circuit/circuit_manager.hpp"

#include <gtest/gtest.h>

#include "support/circuit_pool.hpp"

namespace korvane::relay::circuit {
namespace {

using test_support::CircuitPool;

TEST(RelayDifficultyPolicies, ANewOrChangedPolicyAdvancesTheGenerationAndReachesItsCircuits) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto through_r1 = pool.add({"owner", "r1", "r2"});
    const auto through_r2 = pool.add({"owner", "r2", "r1"});
    struct Row {
        const char* name;
        pow::Difficulty difficulty;
        std::uint32_t quantum;
        bool advances;
    };
    const Row rows[] = {
        {"new", pow::express(3), 1024, true},
        {"identical", pow::express(3), 1024, false},
        {"another quantum", pow::express(3), 2048, true},
        {"another difficulty", pow::express(4), 2048, true},
    };
    for (const Row& row : rows) {
        const auto before = m.quality_generation.load();
        ASSERT_TRUE(build_identity_difficulty_policy(m, "r1", row.difficulty, row.quantum)) << row.name;
        EXPECT_EQ(m.quality_generation.load() > before, row.advances) << row.name;
        EXPECT_EQ(pool.record(through_r1).first_relay_difficulty, row.difficulty) << row.name;
        EXPECT_EQ(pool.record(through_r2).first_relay_difficulty, std::nullopt) << "r1 is not its first relay";
    }
    const auto before = m.quality_generation.load();
    const auto refused = build_identity_difficulty_policy(m, "r1", pow::express(4), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay difficulty work quantum must be greater than zero");
    EXPECT_EQ(m.quality_generation.load(), before);
    EXPECT_EQ(m.relay_difficulty_policies.lookup("r1"), (RelayDifficulty{2048, pow::express(4)}));
}

TEST(RelayDifficultyPolicies, HoldAsManyRelaysAsTheCircuitSetting) {
    CircuitPool pool(10);
    CircuitManager& m = *pool.manager;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(build_identity_difficulty_policy(m, "r" + std::to_string(i), pow::express(2), 1));
    const auto refused = build_identity_difficulty_policy(m, "r10", pow::express(2), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay difficulty policy capacity is exhausted");
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(build_identity_difficulty_policy(m, "r" + std::to_string(i), pow::express(5), 7));
    EXPECT_EQ(m.relay_difficulty_policies.relays().size(), 10u);
    CircuitPool unset(0);  // still room for one relay
    EXPECT_TRUE(build_identity_difficulty_policy(*unset.manager, "r0", pow::express(2), 1));
    EXPECT_FALSE(build_identity_difficulty_policy(*unset.manager, "r1", pow::express(2), 1));
}

TEST(RelayDifficultyPolicies, AssignmentChangesAdvanceTheGeneration) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto id = pool.add({"owner", "r1"});
    const crypto::PublicKeyBytes local{1};
    auto before = m.quality_generation.load();
    ASSERT_TRUE(m.relay_assignments.register_assignment_baseline("r1", local, 1));
    EXPECT_GT(m.quality_generation.load(), before);
    EXPECT_TRUE(m.relay_difficulty_policies.lookup("r1"));
    EXPECT_TRUE(pool.record(id).first_relay_difficulty);
    EXPECT_EQ(m.relay_assignments.change_count(), m.quality_generation.load());

    before = m.quality_generation.load();
    m.relay_assignments.release_identity_assignment("r1", local, 1);
    EXPECT_GT(m.quality_generation.load(), before);
    EXPECT_FALSE(m.relay_difficulty_policies.lookup("r1"));
}

}  // namespace
}  // namespace korvane::relay::circuit
