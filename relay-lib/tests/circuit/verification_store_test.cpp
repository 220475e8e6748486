#include "relay/circuit/verification_store.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/circuit/health_probing.hpp"
#include "support/circuit_pool.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::CircuitPool;

TEST(VerificationReservation, OfManyTasksReservingOneCircuitExactlyOneWins) {
    CircuitPool pool;
    const auto id = pool.add({"owner", "r1"});
    std::atomic<int> winners{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.emplace_back([&] { winners += reserve_circuit_verification(*pool.manager, id) ? 1 : 0; });
    for (auto& task : tasks)
        task.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(pool.manager->verification_reservations.contains(id));
}

TEST(CircuitRevision, LiveCircuitsStartAtZeroAndRetiredOrMissingOnesHaveNone) {
    CircuitPool pool;
    const auto id = pool.add({"owner", "r1"});
    EXPECT_FALSE(pool.manager->circuit_revisions.contains(id));
    EXPECT_EQ(circuit_revision(*pool.manager, id), 0u);
    EXPECT_TRUE(pool.manager->circuit_revisions.contains(id)) << "the entry is made on first use";

    pool.manager->circuit_revisions.insert(id, 4);
    EXPECT_EQ(circuit_revision(*pool.manager, id), 4u);
    pool.manager->circuits.modify(id, [](CircuitRecord& record) { record.retired = true; });
    EXPECT_EQ(circuit_revision(*pool.manager, id), std::nullopt) << "retired, even with an entry";
    EXPECT_EQ(circuit_revision(*pool.manager, "no such circuit"), std::nullopt);
    EXPECT_FALSE(pool.manager->circuit_revisions.contains("no such circuit"));
}

class StoreVerified : public ::testing::Test {
protected:
    CircuitManager& m() { return *pool.manager; }
    CircuitHealth health(const CircuitId& id) const { return pool.manager->circuit_health.get(id).value(); }
    std::uint64_t generation() const { return pool.manager->quality_generation.load(); }

    CircuitPool pool;
    CircuitId id = pool.add({"owner", "r1"});
};

TEST_F(StoreVerified, TheFirstVerificationSetsThePathRoundTrip) {
    const auto revision = circuit_revision(m(), id).value();
    const auto before = generation();
    ASSERT_TRUE(store_verified_circuit(m(), id, "owner", revision, 80'000));

    const auto record = pool.record(id);
    EXPECT_EQ(record.latency_us, static_cast<unsigned __int128>(80'000));
    EXPECT_TRUE(record.verified_targets->contains("owner"));
    EXPECT_EQ(health(id).rtt.srtt, 80ms);
    EXPECT_EQ(health(id).rtt.rttvar, 40ms);
    EXPECT_EQ(health(id).path_rtt, 80ms);
    EXPECT_EQ(health(id).probe_state, ProbeState::settled);
    EXPECT_GT(generation(), before);
    EXPECT_EQ(m().last_verified_at.at, pool.clock->now());
}

// The stored round trip moves only when the smoothed one leaves it by more
// than max(a quarter of it, 4 variances, 5 ms): with 80 ms stored, 20 ms.
TEST_F(StoreVerified, ThePathRoundTripMovesOnlyBySignificantChanges) {
    struct Case {
        Duration srtt;
        Duration rttvar;
        unsigned __int128 stored_after;
    };
    const Case cases[] = {
        {95ms, 2ms, 80'000},      // 15 ms < 20 ms
        {100ms, 2ms, 80'000},     // exactly 20 ms is not more
        {101ms, 2ms, 101'000},    // 21 ms
        {90ms, 6ms, 80'000},      // 4 variances: 24 ms
        {75'500us, 1ms, 80'000},  // below
        {59ms, 1ms, 59'000},      // 21 ms below
    };
    for (const Case& c : cases) {
        CircuitPool local;
        const auto circuit = local.add({"owner", "r1"});
        CircuitManager& manager = *local.manager;
        ASSERT_EQ(circuit_revision(manager, circuit), 0u);
        ASSERT_TRUE(store_verified_circuit(manager, circuit, "owner", 0, 80'000));
        // A sample equal to the smoothed value keeps it and takes a quarter
        // off the variance, so the record holds (srtt, 4/3 rttvar) before.
        manager.circuit_health.modify(circuit, [&](CircuitHealth& health) {
            health.rtt.srtt = c.srtt;
            health.rtt.rttvar = c.rttvar * 4 / 3;
        });
        const auto sample = std::chrono::duration_cast<std::chrono::microseconds>(c.srtt).count();
        ASSERT_TRUE(store_verified_circuit(manager, circuit, "owner", 0, static_cast<unsigned __int128>(sample)));
        const auto health = manager.circuit_health.get(circuit).value();
        EXPECT_EQ(health.rtt.srtt, c.srtt);
        EXPECT_EQ(local.record(circuit).latency_us, c.stored_after) << c.srtt.count();
        EXPECT_EQ(health.path_rtt, std::chrono::microseconds(static_cast<std::int64_t>(c.stored_after)));
    }
}

TEST_F(StoreVerified, AStaleRevisionARetiredOrAMissingCircuitWritesNothing) {
    ASSERT_EQ(circuit_revision(m(), id), 0u);
    m().circuit_revisions.insert(id, 1);
    EXPECT_FALSE(store_verified_circuit(m(), id, "owner", 0, 80'000));
    EXPECT_TRUE(pool.record(id).verified_targets->empty());
    EXPECT_EQ(pool.record(id).latency_us, std::nullopt);
    EXPECT_FALSE(m().circuit_health.contains(id));

    const auto fresh = pool.add({"owner", "r2"});
    EXPECT_FALSE(store_verified_circuit(m(), fresh, "owner", 0, 1)) << "no revision was ever read";
    ASSERT_EQ(circuit_revision(m(), fresh), 0u);
    m().circuits.modify(fresh, [](CircuitRecord& record) { record.retired = true; });
    EXPECT_FALSE(store_verified_circuit(m(), fresh, "owner", 0, 1));
    EXPECT_FALSE(store_verified_circuit(m(), "no such circuit", "owner", 0, 1));
}

TEST_F(StoreVerified, ATargetSuspectElsewhereIsHeldAwayWhenThisCircuitCanCarryIt) {
    pool.attach("peer", {"r9"});
    const auto suspect = pool.add_usable({"owner", "r1", "r9"});
    const auto other = pool.add({"owner", "r2", "r9"});
    ASSERT_TRUE(build_identity_difficulty_policy(m(), "r2", pow::express(1), 1));
    record_circuit_send(m(), suspect, "peer", pool.clock->now());
    pool.clock->advance(3s);
    ASSERT_EQ(sweep_acknowledgement_timeouts(m(), pool.clock->now()).size(), 1u);
    ASSERT_TRUE(health(suspect).suspect_targets.contains("peer"));

    const auto before = generation();
    ASSERT_TRUE(store_verified_circuit(m(), other, "owner", circuit_revision(m(), other).value(), 50'000));
    EXPECT_TRUE(health(suspect).held_targets.contains("peer"));
    EXPECT_FALSE(health(suspect).suspect_targets.contains("peer"));
    EXPECT_GE(generation(), before + 2) << "the new identity and the hold";

    // A circuit that cannot reach the target takes nothing away.
    const auto unattached = pool.add({"owner", "r3"});
    ASSERT_TRUE(build_identity_difficulty_policy(m(), "r3", pow::express(1), 1));
    m().circuit_health.modify(suspect, [](CircuitHealth& health) {
        health.held_targets.clear();
        health.suspect_targets.insert("peer");
    });
    ASSERT_TRUE(store_verified_circuit(m(), unattached, "owner", circuit_revision(m(), unattached).value(), 50'000));
    EXPECT_FALSE(health(suspect).held_targets.contains("peer"));
}

TEST(TargetAttachment, TheIdentitysAdoptedEntryThenTheRelaysPolicyThenNone) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto adopted = crypto::testing::seeded_identity(41).public_key();
    const auto other = crypto::testing::seeded_identity(42).public_key();
    ASSERT_TRUE(m.relay_assignments.register_assignment_baseline("r1", adopted.bytes(), 1));
    // The relay's own policy, installed after the identity's baseline.
    ASSERT_TRUE(build_identity_difficulty_policy(m, "r1", pow::express(3), 7));

    const auto mine = lookup_target_attachment(m, "r1", adopted.text());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->work_quantum, baseline_work_quantum);
    EXPECT_EQ(mine->difficulty, m.relay_assignments.entry("r1", adopted.bytes())->difficulty);
    EXPECT_EQ(lookup_target_attachment(m, "r1", other.text()), (RelayDifficulty{7, pow::express(3)}));
    EXPECT_EQ(lookup_target_attachment(m, "r1", "not a key text"), (RelayDifficulty{7, pow::express(3)}));
    EXPECT_EQ(lookup_target_attachment(m, "r2", adopted.text()), std::nullopt);
}

// The proof input is laid out by Python and hashed by b3sum.
TEST(EndpointProof, MatchesAnIndependentlyLaidOutDigest) {
    std::array<std::uint8_t, 32> block{};
    std::array<std::uint8_t, 32> challenge{};
    for (std::size_t i = 0; i < 32; ++i) {
        block[i] = static_cast<std::uint8_t>(i);
        challenge[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    struct Case {
        std::string circuit_id;
        std::string endpoint;
    };
    const Case cases[] = {
        {"0b6f5c1e-3a2d-4f8e-9c7b-1d2e3f405162", "bXktZW5kcG9pbnQtaWRlbnRpdHktdGV4dA"},
        {"ab", "c"},
        {"a", "bc"},  // the same bytes cut elsewhere
        {"", ""},
    };
    std::vector<std::string> proofs;
    for (const Case& c : cases) {
        const std::string program =
            "import struct, sys\n"
            "cid, end = sys.argv[1].encode(), sys.argv[2].encode()\n"
            "sys.stdout.buffer.write(b'pirvola-circuit-endpoint-proof-v1' + bytes(range(32))"
            " + bytes(range(0xA0, 0xC0)) + struct.pack('<Q', len(cid)) + cid + struct.pack('<Q', len(end)) + end)\n";
        const std::string command = "(" + std::string(KORVANE_PYTHON) + " -c \"" + program + "\" '" + c.circuit_id +
                                    "' '" + c.endpoint + "' | b3sum --no-names)";
        std::string expected = crypto::testing::run_with_input(command, std::string_view{});
        expected.resize(64);
        const auto proof = circuit_endpoint_proof(EndpointProofRequest{c.circuit_id, c.endpoint, challenge}, block);
        EXPECT_EQ(crypto::testing::to_hex(proof), expected) << c.circuit_id << " / " << c.endpoint;
        proofs.push_back(crypto::testing::to_hex(proof));
    }
    EXPECT_NE(proofs[1], proofs[2]) << "the lengths keep the two fields apart";
}

}  // namespace
}  // namespace korvane::relay::circuit
