// Upload pacing fed by the relay bandwidth assignment installer itself,
// beside download pacing on the same relay channel: which direction logs a
// change, what the emission gate is handed, and the effective policy the
// upload side reports.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/upload_pacing/upload_pacing.hpp"
#include "platform/logging/test_sink.hpp"
#include "relay/circuit/bandwidth_update.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::client {
namespace {

namespace circuit = relay::circuit;
namespace logging = platform::logging;
namespace transport = relay::transport;

// Both the channel and the direct policy call in the removal test use this id, which is how that
// call withdraws exactly what the channel installed.
constexpr std::uint64_t kBudget = 77;

// The total is the sum of the two directions, so uploads of 1000 and downloads of 2000 announce
// 3000. The 9 difficulty bits lie between the 8 and 16 the fixture validates for its handshake.
relay::api::BandwidthAssignmentRecord assignment(std::uint64_t generation, std::uint64_t upload, std::uint64_t download,
                                                 std::uint32_t quantum = 1024) {
    return {.difficulty = relay::pow::Difficulty{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 9},
            .total_bytes_per_second = upload + download,
            .upload_bytes_per_second = upload,
            .download_bytes_per_second = download,
            .generation = generation,
            .valid_for_milliseconds = 5000,
            .work_quantum_bytes = quantum,
            .cooperative_pacing = true};
}

// One relay channel of a local identity whose pacers are the identity's
// real upload and download pacing.
class RelayChannelPacing : public ::testing::Test {
protected:
    // Uses the same text that install() puts on its carrier block, so the record comes from the
    // relay this channel belongs to.
    void SetUp() override { channel.relay_identity->identity = relay_key.text(); }

    // Returns text rather than a bool, so that a failed ASSERT_EQ prints the installer's own
    // error.
    std::string install(const relay::api::BandwidthAssignmentRecord& record) {
        const auto carrier =
            relay::wire::Block::create(0, {}, relay::pow::Difficulty{.express = true}, {}, {}, relay_key.text());
        const auto installed = circuit::apply_relay_bandwidth_assignment(channel, record, carrier);
        return installed ? "installed" : installed.error().message();
    }
    // Counts since the fixture was built, not since the last install: after a second install that
    // moves only the download rate, upload still gives 1 and download gives 2.
    std::size_t lines(std::string_view direction) const {
        std::size_t count = 0;
        for (const auto& event : log.events())
            count += event.message == "Effective bandwidth policy changed" && event.field("direction") == direction;
        return count;
    }
    struct GateState {
        bool enforced = false;
        std::uint64_t bytes_per_second = 0;
        transport::EmissionUnits credit = 0;
        std::uint64_t policy_generation = 0;
    };
    // Copies the fields out while the gate is locked and lets go on return, so a test can keep a
    // snapshot across the next install without holding the gate.
    GateState bucket() const {
        const auto locked = transport::lock_emission_gate(upload->emission_gate());
        return {locked->enforced, locked->bytes_per_second, locked->credit, locked->policy_generation};
    }

    const relay::crypto::IdentityKey relay_key = relay::crypto::IdentityKey::from_seed(std::array<std::uint8_t, 32>{2});
    const relay::crypto::IdentityKey local_key = relay::crypto::IdentityKey::from_seed(std::array<std::uint8_t, 32>{1});
    // Both pacers share this clock and no test here advances it, so credit cannot grow with time
    // and two snapshots can be compared for equality.
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    std::shared_ptr<UploadPacing> upload = new_upload_pacing(clock);
    std::shared_ptr<DownloadPacing> download = new_download_pacing(clock);
    circuit::RelayDifficultyPolicy circuits_policy{8};
    circuit::RelayDifficultyPolicy channel_table;
    circuit::RelayIdentityAssignments assignments{circuits_policy};
    // Declared after the policies, tables and pacers its initialiser names, because members are
    // constructed in declaration order and destroyed in reverse.
    circuit::RelayChannelBandwidth channel{
        local_key.public_key().bytes(),
        local_key.text(),
        1,
        kBudget,
        channel_table,
        assignments,
        *upload,
        *download,
        relay::pow::validate_handshake_difficulty(relay::pow::Difficulty{.t_cost = 1, .m_cost = 8, .n_bits = 8},
                                                  relay::pow::Difficulty{.t_cost = 1, .m_cost = 8, .n_bits = 16},
                                                  std::nullopt)};
    logging::TestSink log;
};

TEST_F(RelayChannelPacing, ADownloadOnlyChangeLeavesTheUploadSideUntouched) {
    ASSERT_EQ(install(assignment(7, 1000, 2000)), "installed");
    EXPECT_EQ(lines("upload"), 1u);
    EXPECT_EQ(lines("download"), 1u);
    EXPECT_EQ(upload->effective_policy(), (UploadPacingPolicy{1000, 1024}));
    const auto before = bucket();
    EXPECT_TRUE(before.enforced);
    EXPECT_EQ(before.bytes_per_second, 1000u);

    // Generation 8 follows 7 with the upload rate still 1000; only the download rate moves, from
    // 2000 to 3000.
    ASSERT_EQ(install(assignment(8, 1000, 3000)), "installed");
    EXPECT_EQ(lines("upload"), 1u) << "the upload policy is the same";
    EXPECT_EQ(lines("download"), 2u);
    // The revision counts changes of the effective policy, not installs: two installs leave it at
    // 1.
    EXPECT_EQ(upload->policy_revision(), 1u);
    EXPECT_EQ(download->view().effective, (EffectivePacingPolicy{true, 3000, 1024}));
    const auto after = bucket();
    // An unchanged generation shows that the gate was not handed the same rate a second time,
    // which could have disturbed its credit.
    EXPECT_EQ(after.policy_generation, before.policy_generation);
    EXPECT_EQ(after.credit, before.credit);
}

TEST_F(RelayChannelPacing, AQuantumOnlyChangeIsLoggedWhileTheGateKeepsItsState) {
    ASSERT_EQ(install(assignment(7, 1000, 2000, 1024)), "installed");
    const auto before = bucket();
    // Only the quantum differs, 1024 against 4096. It is part of the effective policy, so the
    // revision and the log move, while the gate's rate stays 1000 and its generation and credit
    // stay put.
    ASSERT_EQ(install(assignment(8, 1000, 2000, 4096)), "installed");
    EXPECT_EQ(lines("upload"), 2u);
    EXPECT_EQ(upload->policy_revision(), 2u);
    EXPECT_EQ(upload->effective_policy(), (UploadPacingPolicy{1000, 4096}));
    const auto after = bucket();
    EXPECT_EQ(after.policy_generation, before.policy_generation);
    EXPECT_EQ(after.credit, before.credit);
    EXPECT_EQ(after.bytes_per_second, 1000u);
}

TEST_F(RelayChannelPacing, RemovingTheLastSourceHandsTheGateAnInactivePolicy) {
    ASSERT_EQ(install(assignment(7, 1000, 2000)), "installed");
    const auto enforced = bucket();
    // With no policy for the only budget installed, nothing is left to enforce and the effective
    // policy falls back to a default-constructed one.
    apply_upload_bandwidth_policy(*upload, kBudget, std::nullopt);
    EXPECT_EQ(upload->effective_policy(), UploadPacingPolicy{});
    const auto lifted = bucket();
    EXPECT_FALSE(lifted.enforced);
    EXPECT_EQ(lifted.bytes_per_second, 0u);
    EXPECT_EQ(lifted.credit, 0u);
    // Unlike in the two tests above, the gate does receive a new policy here, so its generation
    // must move on.
    EXPECT_GT(lifted.policy_generation, enforced.policy_generation);
    const auto events = log.events();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.field("direction"), "upload");
    EXPECT_EQ(last.field("policy_revision"), "2");
    // A lifted rate is logged by leaving the field out, whereas the quantum is still written, as
    // "0".
    EXPECT_EQ(last.field("effective_bytes_per_second"), std::nullopt);
    EXPECT_EQ(last.field("work_quantum_bytes"), "0");
    EXPECT_EQ(last.field("budget_id"), upload->budget_id());
}

TEST_F(RelayChannelPacing, TheTwoDirectionsOfOneIdentityHaveTheirOwnBudgetIds) {
    EXPECT_EQ(upload->budget_id().size(), 36u);
    // The text form has 32 hex digits and 4 hyphens, 36 characters. Index 14 follows groups of 8
    // and 4 digits with their hyphens (8 + 1 + 4 + 1) and holds the version digit.
    EXPECT_EQ(upload->budget_id()[14], '4') << "a version-4 UUID";
    EXPECT_NE(upload->budget_id(), download->budget_id());
}

}  // namespace
}  // namespace korvane::corvat::client
