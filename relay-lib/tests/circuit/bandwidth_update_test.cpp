/*
 * Follows a relay's bandwidth update from signed envelope to installed terms. The fixture builds
 * an assignment into a mined block, signs it and hands it to a channel, which checks origin, proof
 * and bounds before changing anything lasting. An accepted assignment reaches the shared
 * assignments with their circuit policy, the channel's own difficulty table and both pacers. The
 * remaining tests check how those places are brought back into step when terms are cleared,
 * refused or only partly installed.
 */
#include "relay/circuit/bandwidth_update.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::circuit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the latest call. An empty policy means the limit was lifted, so a test that must tell this
// from no call at all looks at calls or last_budget.
class RecordingPacer final : public BandwidthPacer {
public:
    void apply_bandwidth_policy(std::uint64_t budget_id, const std::optional<PacerPolicy>& policy) override {
        last_budget = budget_id;
        last = policy;
        ++calls;
    }
    std::uint64_t last_budget = 0;
    std::optional<PacerPolicy> last;
    int calls = 0;
};

const crypto::IdentityKey relay_key = crypto::testing::seeded_identity(2);
const crypto::IdentityKey local_key = crypto::testing::seeded_identity(1);
const crypto::IdentityKey stranger_key = crypto::testing::seeded_identity(3);

// With cooperative pacing the total of 3000 is split into 1000 up and 2000 down; without it both
// directions carry the full total.
api::BandwidthAssignmentRecord record(std::uint64_t generation, bool cooperative = true) {
    return api::BandwidthAssignmentRecord{
        .difficulty = pow::normal(1, 8, 1, 9),
        .total_bytes_per_second = 3000,
        .upload_bytes_per_second = cooperative ? 1000u : 3000u,
        .download_bytes_per_second = cooperative ? 2000u : 3000u,
        .generation = generation,
        .valid_for_milliseconds = 5000,
        .work_quantum_bytes = 1024,
        .cooperative_pacing = cooperative,
    };
}

// How a bandwidth update is sent: by whom, to whom, when.
struct Update {
    // The defaults describe an update the channel accepts, so a test overrides just the part it
    // wants wrong. The signer is borrowed and must outlive the Update; the keys above do. Signer
    // and author are separate fields and have to be changed together for a consistent sender.
    const crypto::IdentityKey* signer = &relay_key;
    std::string author = relay_key.text();
    api::EnvelopeOptions options{.target = local_key.text(), .command = 20};
    // Evaluated anew for each Update, which keeps default updates fresh however long the test has
    // run.
    std::chrono::system_clock::time_point stamped = std::chrono::system_clock::now();
};

class BandwidthUpdateTest : public ::testing::Test {
protected:
    pow::DifficultyPolicy pow_policy() {
        return *pow::validate_handshake_difficulty(pow::normal(1, 8, 1, 8), pow::normal(1, 8, 1, 16), std::nullopt);
    }

    // Order matters here: assignments refers to circuits_policy, and channel below refers to the
    // tables, the assignments and the pacers, so each must be constructed before its user.
    RelayDifficultyPolicy circuits_policy{8};
    RelayDifficultyPolicy channel_table;
    RelayIdentityAssignments assignments{circuits_policy};
    RecordingPacer upload, download;
    // The 1 reappears as the entry's connection_sequence and the 77 as the budget id passed to the
    // pacers.
    RelayChannelBandwidth channel{local_key.public_key().bytes(),
                                  local_key.text(),
                                  1,
                                  77,
                                  channel_table,
                                  assignments,
                                  upload,
                                  download,
                                  pow_policy()};

    // The channel must know which relay it talks to, or every update is refused for its origin.
    void SetUp() override { channel.relay_identity->identity = relay_key.text(); }

    Bytes update_envelope(const api::BandwidthAssignmentRecord& assignment, const Update& update) {
        auto block = wire::Block::create(0, {}, pow::express(3), {}, api::encode_bandwidth_assignment(assignment),
                                         update.author, update.stamped);
        const std::atomic<bool> keep_going{false};
        // The proof has to be in the block before the envelope is built around it and signed.
        EXPECT_TRUE(wire::mine_block_proof(block, keep_going));
        const auto envelope = api::build_block_envelope(*update.signer, block, update.options);
        EXPECT_TRUE(envelope) << message(envelope.error());
        // Copied, because the envelope ends with this function.
        return Bytes(envelope->bytes().begin(), envelope->bytes().end());
    }

    // Success and failure both become text, so one comparison pins the outcome and the exact
    // reason.
    std::string apply(const api::BandwidthAssignmentRecord& assignment, const Update& update = {}) {
        const auto applied = apply_relay_bandwidth_update(channel, update_envelope(assignment, update));
        return applied ? "applied" : applied.error().message();
    }
};

TEST_F(BandwidthUpdateTest, AcceptedUpdateReachesTablesAndPacers) {
    EXPECT_EQ(apply(record(7)), "applied");
    EXPECT_EQ(channel.installed, record(7));
    EXPECT_EQ(upload.last, (PacerPolicy{1000, 1024}));
    EXPECT_EQ(download.last, (PacerPolicy{2000, 1024}));
    EXPECT_EQ(upload.last_budget, 77u);
    // The channel's table and the one behind the shared assignments must agree on the quantum and
    // difficulty.
    EXPECT_EQ(channel_table.lookup(relay_key.text()), (RelayDifficulty{1024, pow::normal(1, 8, 1, 9)}));
    EXPECT_EQ(circuits_policy.lookup(relay_key.text()), (RelayDifficulty{1024, pow::normal(1, 8, 1, 9)}));

    // An equal generation is not stale, and its content replaces the earlier one: the same number
    // now comes without pacing.
    EXPECT_EQ(apply(record(7, false)), "applied") << "the same generation is installed again";
    EXPECT_EQ(upload.last, std::nullopt) << "without cooperative pacing there is no limit";
    // Generation 5 is below the adopted 7, so nothing changes and the second record 7 stays
    // installed.
    EXPECT_EQ(apply(record(5)), "assignment generation 5 precedes adopted generation 7");
    EXPECT_EQ(channel.installed, record(7, false));
}

TEST_F(BandwidthUpdateTest, ClearingFallsBackToTheRelaysBaseline) {
    ASSERT_EQ(apply(record(7)), "applied");
    ASSERT_TRUE(clear_relay_bandwidth_assignment(channel));
    EXPECT_EQ(channel.installed, std::nullopt);
    EXPECT_EQ(upload.last, std::nullopt);
    EXPECT_EQ(download.last, std::nullopt);
    EXPECT_EQ(download.last_budget, 77u);
    const auto entry = assignments.entry(relay_key.text(), local_key.public_key().bytes());
    ASSERT_TRUE(entry);
    // The entry survives clearing but starts over at 0, which is why generation 1 is accepted
    // further down although 7 was adopted before.
    EXPECT_EQ(entry->adopted_generation, 0u) << "the baseline";
    EXPECT_EQ(entry->connection_sequence, 1u);
    EXPECT_EQ(circuits_policy.lookup(relay_key.text()),
              (RelayDifficulty{baseline_work_quantum, pow::smallest_difficulty(true)}));
    EXPECT_EQ(apply(record(1)), "applied") << "a later assignment is adopted again";

    // A newer connection to the relay holds the identity: nothing to undo.
    ASSERT_TRUE(assignments.register_assignment_baseline(relay_key.text(), local_key.public_key().bytes(), 2));
    EXPECT_TRUE(clear_relay_bandwidth_assignment(channel));
    EXPECT_EQ(assignments.entry(relay_key.text(), local_key.public_key().bytes())->connection_sequence, 2u);

    // Without an identity there is no key to look the assignment up by, so clearing reports an
    // error.
    channel.relay_identity->identity.reset();
    EXPECT_EQ(clear_relay_bandwidth_assignment(channel).error().message(), "relay identity is unavailable");
}

TEST_F(BandwidthUpdateTest, RefusedAssignmentLiftsTheRelaysTerms) {
    ASSERT_EQ(apply(record(1)), "applied");
    auto excessive = record(2);
    // 10'000 * 32'768 * 2^14 = 5368709120000, twice the allowed maximum.
    excessive.difficulty = pow::normal(10'000, 32'768, 4, 14);
    EXPECT_EQ(apply(excessive),
              "assignment is outside the authenticated bounds; this identity's policy was revoked: "
              "bandwidth assignment work 5368709120000 exceeds the maximum scaled work 2684354560000");
    // The refusal also takes away the terms of generation 1, so the relay does not keep an earlier
    // assignment after sending one out of bounds.
    EXPECT_EQ(channel.installed, std::nullopt);
    EXPECT_EQ(upload.last, std::nullopt);
    EXPECT_EQ(download.last, std::nullopt);
    EXPECT_EQ(channel_table.lookup(relay_key.text()), std::nullopt);
}

TEST_F(BandwidthUpdateTest, FailedChannelInstallUndoesTheAdoption) {
    // The channel's own table is full with another relay, so the relay's
    // difficulty cannot be recorded there after the adoption succeeded.
    RelayDifficultyPolicy full_table{1};
    // Capacity 1 is used up by the stranger, so the relay finds no room.
    ASSERT_TRUE(install_assigned_difficulty(full_table, stranger_key.text(), pow::express(1), 1));
    // Shares the assignments and pacers with the fixture's channel and differs in its difficulty
    // table.
    RelayChannelBandwidth limited{local_key.public_key().bytes(),
                                  local_key.text(),
                                  1,
                                  77,
                                  full_table,
                                  assignments,
                                  upload,
                                  download,
                                  pow_policy()};
    limited.relay_identity->identity = relay_key.text();
    // Adopted through the other channel first, so that there is an entry, a circuit difficulty and
    // pacer limits to undo.
    ASSERT_EQ(apply(record(1)), "applied");

    const auto refused = apply_relay_bandwidth_update(limited, update_envelope(record(2), {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay difficulty policy capacity is exhausted");
    // The undo removes the entry entirely; it does not return to generation 1.
    EXPECT_EQ(assignments.entry(relay_key.text(), local_key.public_key().bytes()), std::nullopt);
    EXPECT_EQ(circuits_policy.lookup(relay_key.text()), std::nullopt);
    EXPECT_EQ(limited.installed, std::nullopt);
    EXPECT_EQ(upload.last, std::nullopt);
    EXPECT_EQ(download.last, std::nullopt);
}

TEST_F(BandwidthUpdateTest, UpdatesFromTheWrongPlaceAreRefused) {
    const std::string origin = "relay bandwidth update origin or target is invalid";
    const std::string proof = "relay bandwidth update proof, identity or timestamp is invalid";
    // Each case changes one aspect of a valid update: the command, the ttl, the target, then the
    // sender, whose signature and author agree but are not this relay's. The last one has the
    // right origin and fails for a timestamp 30 seconds old.
    EXPECT_EQ(apply(record(1), {.options = {.target = local_key.text(), .command = 19}}), origin);
    EXPECT_EQ(apply(record(1), {.options = {.target = local_key.text(), .command = 20, .ttl = 60}}), origin);
    EXPECT_EQ(apply(record(1), {.options = {.target = stranger_key.text(), .command = 20}}), origin);
    EXPECT_EQ(apply(record(1), {.signer = &stranger_key, .author = stranger_key.text()}), origin);
    EXPECT_EQ(apply(record(1), {.stamped = std::chrono::system_clock::now() - std::chrono::seconds(30)}), proof);
    EXPECT_EQ(channel.installed, std::nullopt);
    // Refused updates must not reach the pacers at all, not even to lift a limit.
    EXPECT_EQ(upload.calls, 0);

    channel.relay_identity->identity.reset();
    EXPECT_EQ(apply(record(1)), origin);
    // Calls the inner step directly with a block that was never mined; the identity and route are
    // checked there as well, whatever the envelope checks found.
    const auto carrier = wire::Block::create(0, {}, pow::express(1), {}, {}, relay_key.text());
    EXPECT_EQ(apply_relay_bandwidth_assignment(channel, record(1), carrier).error().message(),
              "relay identity is unavailable");
    channel.relay_identity->identity = relay_key.text();
    auto routed = carrier;
    // One hop is enough: an assignment has to come straight from the relay, with an empty route.
    routed.route = {Bytes{1}};
    EXPECT_EQ(apply_relay_bandwidth_assignment(channel, record(1), routed).error().message(),
              "relay bandwidth assignment block identity or route is invalid");
}

TEST_F(BandwidthUpdateTest, ClaimedProofIsCheckedAgainstThePolicy) {
    // Command 20 requires a normal-mode proof here; the express update is refused.
    auto rules = pow::CommandRuleTexts{{"20", pow::FixedRule{pow::normal(1, 8, 1, 2)}}};
    RelayChannelBandwidth strict{
        local_key.public_key().bytes(),
        local_key.text(),
        1,
        77,
        channel_table,
        assignments,
        upload,
        download,
        pow::validate_handshake_difficulty(pow::normal(1, 8, 1, 8), pow::normal(1, 8, 1, 16), rules)};
    strict.relay_identity->identity = relay_key.text();
    const auto refused = apply_relay_bandwidth_update(strict, update_envelope(record(1), {}));
    EXPECT_EQ(refused.error().message(), "proof-of-work mode differs from the required policy");

    // The channel takes the policy as an expected value, so a configuration error does not prevent
    // construction; it surfaces when an update's proof is to be judged.
    RelayChannelBandwidth broken{
        local_key.public_key().bytes(),
        local_key.text(),
        1,
        77,
        channel_table,
        assignments,
        upload,
        download,
        std::unexpected(pow::PowPolicyError::invalid_policy("command key 'x' is not a valid u16"))};
    broken.relay_identity->identity = relay_key.text();
    EXPECT_EQ(apply_relay_bandwidth_update(broken, update_envelope(record(1), {})).error().message(),
              "invalid configured proof-of-work policy: command key 'x' is not a valid u16");
}

}  // namespace
}  // namespace korvane::relay::circuit
