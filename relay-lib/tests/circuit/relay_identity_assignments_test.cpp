#include "relay/circuit/relay_identity_assignments.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/pow_printing.hpp"

namespace korvane::relay::circuit {
namespace {

const std::string relay_a = "relay-a";
const std::string relay_b = "relay-b";

crypto::PublicKeyBytes local(std::uint8_t n) {
    crypto::PublicKeyBytes key{};
    key.fill(n);
    return key;
}

api::BandwidthAssignmentRecord assignment(std::uint64_t generation, std::uint8_t n_bits = 10,
                                          std::uint32_t quantum = 2048) {
    return api::BandwidthAssignmentRecord{
        .difficulty = pow::normal(1, 8, 1, n_bits),
        .total_bytes_per_second = 1000,
        .upload_bytes_per_second = 1000,
        .download_bytes_per_second = 1000,
        .generation = generation,
        .valid_for_milliseconds = 60'000,
        .work_quantum_bytes = quantum,
    };
}

std::string text(const std::expected<AdoptionOutcome, AssignmentAdoptionError>& result) {
    if (!result) {
        return to_string(result.error());
    }
    return *result == AdoptionOutcome::Adopted ? "adopted" : "ignored";
}

class AssignmentsTest : public ::testing::Test {
protected:
    RelayDifficultyPolicy policy{8};
    RelayIdentityAssignments assignments{policy};
};

TEST_F(AssignmentsTest, GenerationsOnOneConnection) {
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 1, assignment(7))), "adopted");
    EXPECT_EQ(policy.lookup(relay_a), (RelayDifficulty{2048, pow::normal(1, 8, 1, 10)}));
    const auto changes = assignments.change_count();
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 1, assignment(5))),
              "assignment generation 5 precedes adopted generation 7");
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 1, assignment(7))), "adopted");
    EXPECT_EQ(assignments.change_count(), changes) << "the same requirement again changes nothing";
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 1, assignment(8, 11))), "adopted");
    EXPECT_EQ(assignments.change_count(), changes + 1);
    EXPECT_EQ(assignments.entry(relay_a, local(1)), (AssignmentEntry{1, 8, 2048, pow::normal(1, 8, 1, 11)}));
}

TEST_F(AssignmentsTest, SupersededConnectionsAreIgnoredBeforeThePolicy) {
    ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 4, assignment(1))), "adopted");
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 3, assignment(9))), "ignored");
    // Even an assignment the policy would refuse: it neither refuses nor revokes.
    auto refused = assignment(9);
    refused.work_quantum_bytes = 0;
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 3, refused)), "ignored");
    EXPECT_EQ(assignments.entry(relay_a, local(1))->connection_sequence, 4u);
    // A newer connection replaces the entry whatever its generation.
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 5, assignment(0))), "adopted");
}

TEST_F(AssignmentsTest, PolicyRefusalRevokesTheIdentity) {
    ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 2, assignment(1))), "adopted");
    auto refused = assignment(2);
    refused.work_quantum_bytes = 0;
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 2, refused)),
              "assignment is outside the authenticated bounds; this identity's policy was revoked: "
              "advertised client bandwidth must be greater than zero");
    EXPECT_EQ(assignments.entry(relay_a, local(1)), std::nullopt);
    EXPECT_EQ(policy.lookup(relay_a), std::nullopt) << "the relay's last identity is gone";
}

TEST_F(AssignmentsTest, CapacityPerRelay) {
    for (std::uint8_t i = 0; i < max_identities_per_relay; ++i) {
        ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(i), 1, assignment(1))), "adopted");
    }
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(200), 1, assignment(1))),
              "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted");
    EXPECT_EQ(text(assignments.check_assignment_generation(relay_a, local(3), 1, assignment(2))), "adopted");
}

TEST_F(AssignmentsTest, FailedInstallLeavesNothingAdopted) {
    RelayDifficultyPolicy one_relay{1};
    RelayIdentityAssignments limited{one_relay};
    ASSERT_EQ(text(limited.check_assignment_generation(relay_a, local(1), 1, assignment(1))), "adopted");
    EXPECT_EQ(text(limited.check_assignment_generation(relay_b, local(1), 1, assignment(1))),
              "assignment could not be installed: relay difficulty policy capacity is exhausted");
    EXPECT_EQ(limited.entry(relay_b, local(1)), std::nullopt);
    EXPECT_EQ(limited.register_assignment_baseline(relay_b, local(2), 1).error().kind.index(), 3u);
    EXPECT_EQ(limited.entry(relay_b, local(2)), std::nullopt);
}

TEST_F(AssignmentsTest, BaselineRules) {
    ASSERT_TRUE(assignments.register_assignment_baseline(relay_a, local(1), 1));
    EXPECT_EQ(assignments.entry(relay_a, local(1)), (AssignmentEntry{1, 0, 0xFFFF'FFFF, pow::express(1)}));
    EXPECT_EQ(policy.lookup(relay_a), (RelayDifficulty{0xFFFF'FFFF, pow::express(1)}));
    const auto changes = assignments.change_count();
    ASSERT_TRUE(assignments.register_assignment_baseline(relay_a, local(1), 1)) << "a baseline over a baseline";
    EXPECT_EQ(assignments.change_count(), changes);

    ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(1), 1, assignment(6))), "adopted");
    EXPECT_EQ(to_string(assignments.register_assignment_baseline(relay_a, local(1), 1).error()),
              "assignment generation 0 precedes adopted generation 6");
    EXPECT_EQ(to_string(assignments.register_assignment_baseline(relay_a, local(1), 0).error()),
              "assignment belongs to a connection superseded by a newer one");
    ASSERT_TRUE(assignments.register_assignment_baseline(relay_a, local(1), 2));
    EXPECT_EQ(assignments.entry(relay_a, local(1))->adopted_generation, 0u);
}

TEST_F(AssignmentsTest, ReleaseAndFallback) {
    ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(5), 1, assignment(1, 9))), "adopted");
    ASSERT_EQ(text(assignments.check_assignment_generation(relay_a, local(2), 1, assignment(1, 12))), "adopted");
    EXPECT_EQ(policy.lookup(relay_a)->difficulty.n_bits, 12);

    const auto changes = assignments.change_count();
    assignments.release_identity_assignment(relay_a, local(2), 0);
    EXPECT_TRUE(assignments.entry(relay_a, local(2))) << "an older connection releases nothing";
    EXPECT_EQ(assignments.change_count(), changes);

    assignments.release_identity_assignment(relay_a, local(2), 1);
    EXPECT_EQ(policy.lookup(relay_a)->difficulty.n_bits, 9) << "the remaining identity's requirement";
    EXPECT_EQ(assignments.change_count(), changes + 1);

    assignments.release_identity_assignment(relay_a, local(5), 1);
    EXPECT_EQ(policy.lookup(relay_a), std::nullopt);
    EXPECT_EQ(assignments.change_count(), changes + 3) << "the release and the relay's removal";
    EXPECT_TRUE(policy.relays().empty());
}

TEST(RelayDifficultyInstall, Refusals) {
    RelayDifficultyPolicy table;
    EXPECT_EQ(install_assigned_difficulty(table, relay_a, pow::normal(1, 8, 1, 3), 0).error().message(),
              "relay work quantum must be greater than zero");
    EXPECT_EQ(build_identity_difficulty_policy(table, relay_a, pow::normal(1, 8, 1, 3), 0).error().message(),
              "relay difficulty work quantum must be greater than zero");
    EXPECT_EQ(install_assigned_difficulty(table, relay_a, pow::express(33), 1).error().message(),
              "difficulty n_bits is outside the supported range");
    ASSERT_TRUE(install_assigned_difficulty(table, relay_a, pow::express(3), 1));
    ASSERT_TRUE(install_assigned_difficulty(table, relay_a, pow::express(4), 2));
    EXPECT_EQ(table.lookup(relay_a), (RelayDifficulty{2, pow::express(4)}));
}

// Many connections and identities racing on two relays: every relay with an
// entry has an installed difficulty, every relay without one has none, and
// the highest generation of the newest connection wins.
TEST(RelayIdentityAssignmentsConcurrency, GenerationsAndReleasesUnderThreads) {
    RelayDifficultyPolicy policy{4};
    RelayIdentityAssignments assignments{policy};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto& relay = t % 2 ? relay_a : relay_b;
            for (std::uint64_t generation = 1; generation <= 200; ++generation) {
                (void)assignments.check_assignment_generation(relay, local(1), 1, assignment(generation));
                (void)assignments.check_assignment_generation(relay, local(static_cast<std::uint8_t>(10 + t)), 1,
                                                              assignment(generation));
                if (generation % 10 == 0) {
                    assignments.release_identity_assignment(relay, local(static_cast<std::uint8_t>(10 + t)), 1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& relay : {relay_a, relay_b}) {
        EXPECT_EQ(assignments.entry(relay, local(1))->adopted_generation, 200u);
        EXPECT_TRUE(policy.lookup(relay).has_value());
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(assignments.entry(relay, local(static_cast<std::uint8_t>(10 + t))), std::nullopt);
        }
        assignments.release_identity_assignment(relay, local(1), 1);
        EXPECT_EQ(policy.lookup(relay), std::nullopt);
    }
}

// Connections racing to deliver one identity's assignment: the newest
// connection's entry stays, whatever order the threads ran in, and no
// superseded delivery is refused.
TEST(RelayIdentityAssignmentsConcurrency, NewestConnectionWins) {
    RelayDifficultyPolicy policy{4};
    RelayIdentityAssignments assignments{policy};
    std::vector<std::thread> threads;
    std::atomic<int> refusals{0};
    for (std::uint64_t sequence = 1; sequence <= 8; ++sequence) {
        threads.emplace_back([&, sequence] {
            for (std::uint64_t generation = 1; generation <= 100; ++generation) {
                const auto result = assignments.check_assignment_generation(
                    relay_a, local(1), sequence, assignment(generation, static_cast<std::uint8_t>(sequence)));
                refusals += result ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refusals.load(), 0);
    EXPECT_EQ(assignments.entry(relay_a, local(1)), (AssignmentEntry{8, 100, 2048, pow::normal(1, 8, 1, 8)}));
    EXPECT_EQ(policy.lookup(relay_a)->difficulty.n_bits, 8);
}

}  // namespace
}  // namespace korvane::relay::circuit
