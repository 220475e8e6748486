/*
 * Exercises the route attempt ledger, which holds sends awaiting an acknowledgement under a
 * caller's key and mirrors each one as an outstanding send in the pool's circuit health. Tests
 * record attempts, then replace, remove or acknowledge them, and check both the ledger and the
 * health record, since the two have to move together. Time comes from the pool's clock. Two key
 * and value pairings are used, to show that capacity and lifetime belong to each ledger.
 */
#include "relay/circuit/attempt_ledger.hpp"

#include <gtest/gtest.h>

#include "support/circuit_pool.hpp"

#include <array>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::CircuitPool;

// The network layer's acknowledgement tracking: a managed delivery's
// 16-byte message id -> the delivery awaiting its acknowledgement.
using MessageId = std::array<std::uint8_t, 16>;
struct TrackedDelivery {
    CircuitId circuit_id;
    std::string sender;
    std::string target_key;
    std::string payload;
    Instant sent_at;
    bool take_sample = false;
};

// The peer-session route evidence: (local identity, peer identity) -> the
// circuit that last carried the pair's control exchange.
using IdentityPair = std::pair<std::string, std::string>;
struct PairHash {
    std::size_t operator()(const IdentityPair& pair) const {
        // The NUL between the names keeps pairs apart that would join to the same text, such as
        // ("ab", "c") and ("a", "bc").
        const std::string joined = pair.first + '\0' + pair.second;
        return platform::hashing::KeyedHash{}(joined);
    }
};
struct RouteEvidence {
    CircuitId circuit_id;
    std::string local;
    std::string target_key;
    Instant sent_at;
    bool take_sample = false;
};

// Two bytes of n are stored because the capacity test needs 257 distinct ids; with one byte,
// message(256) would equal message(0) and count as a replacement.
MessageId message(int n) {
    MessageId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

class AttemptLedgerTest : public ::testing::Test {
protected:
    Instant now() const { return pool.clock->now(); }

    // Maps send instant to number of sends. An unknown circuit and an unknown target both give an
    // empty map, so an empty result does not tell them apart.
    std::map<Instant, std::uint32_t> outstanding(const CircuitId& id, std::string_view target) const {
        const auto record = pool.manager->circuit_health.get(id);
        if (!record) return {};
        const auto found = record->targets.find(target);
        return found == record->targets.end() ? std::map<Instant, std::uint32_t>{} : found->second.outstanding;
    }

    TrackedDelivery delivery(const CircuitId& circuit, std::string_view target, Instant sent) const {
        return TrackedDelivery{circuit, "me", std::string(target), "payload", sent, true};
    }

    // Declared first because the circuits and the ledger below are initialised from it; members
    // are also destroyed in reverse, so the ledger goes before the pool.
    CircuitPool pool;
    CircuitId c1 = pool.add({"me", "r1"});
    CircuitId c2 = pool.add({"me", "r2"});
    std::unique_ptr<RouteAttemptLedger<MessageId, TrackedDelivery>> ledger =
        new_route_attempt_ledger<MessageId, TrackedDelivery>(pool.manager, 256, 30s);
};

TEST_F(AttemptLedgerTest, AFullLedgerRefusesNewKeysAndRecordsNothing) {
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(ledger->record_route_attempt(message(i), delivery(c1, "peer", now())));
    // The clock has not moved, so all 256 sends share one instant and one map entry.
    EXPECT_EQ(outstanding(c1, "peer"), (std::map<Instant, std::uint32_t>{{now(), 256}}));
    const auto refused = ledger->record_route_attempt(message(256), delivery(c2, "peer", now()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "route attempt ledger capacity is exhausted");
    // The refusal comes before any health accounting, otherwise c2 would show a send that no
    // ledger entry could ever release.
    EXPECT_TRUE(outstanding(c2, "peer").empty());
    EXPECT_EQ(ledger->size(), 256u);
    EXPECT_TRUE(ledger->record_route_attempt(message(7), delivery(c2, "peer", now()))) << "a stored key is replaced";
}

TEST_F(AttemptLedgerTest, AReplacementReleasesTheOldSendFirst) {
    const Instant t = now();
    ASSERT_TRUE(ledger->record_route_attempt(message(1), delivery(c1, "peer", t)));
    // The same circuit, target and instant: the old send goes before the new
    // one is counted, so one send stays outstanding.
    ASSERT_TRUE(ledger->record_route_attempt(message(1), delivery(c1, "peer", t)));
    // One send and not two: counting the new one without releasing the old would leave 2 here.
    EXPECT_EQ(outstanding(c1, "peer"), (std::map<Instant, std::uint32_t>{{t, 1}}));
    // A replacement may change circuit and target; the release must then go to the old pair and
    // the count to the new one.
    ASSERT_TRUE(ledger->record_route_attempt(message(1), delivery(c2, "other", t + 1s)));
    EXPECT_TRUE(outstanding(c1, "peer").empty());
    EXPECT_EQ(outstanding(c2, "other"), (std::map<Instant, std::uint32_t>{{t + 1s, 1}}));
}

TEST_F(AttemptLedgerTest, ExpiryFollowsTheEarliestStoredAttempt) {
    const Instant t = now();
    EXPECT_EQ(ledger->next_attempt_expiry(), std::nullopt);
    ASSERT_TRUE(ledger->record_route_attempt(message(1), delivery(c1, "peer", t)));
    ASSERT_TRUE(ledger->record_route_attempt(message(2), delivery(c1, "peer", t + 5s)));
    // The earlier of t + 30s and t + 35s.
    EXPECT_EQ(ledger->next_attempt_expiry(), t + 30s);
    // Removal needs the matching send instant, so a caller holding an outdated instant cannot drop
    // a newer attempt stored under the same key.
    EXPECT_EQ(ledger->remove_route_attempt(message(1), t + 5s), std::nullopt) << "another send instant";
    EXPECT_EQ(outstanding(c1, "peer").size(), 2u);
    const auto removed = ledger->remove_route_attempt(message(1), t);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->payload, "payload");
    EXPECT_EQ(ledger->next_attempt_expiry(), t + 35s);
    EXPECT_EQ(outstanding(c1, "peer"), (std::map<Instant, std::uint32_t>{{t + 5s, 1}}));
}

TEST_F(AttemptLedgerTest, AnAcknowledgementMustNameTheAttemptsCircuit) {
    const Instant t = now();
    ASSERT_TRUE(ledger->record_route_attempt(message(1), delivery(c1, "peer", t)));
    const auto unknown = ledger->take_acknowledged_attempt(message(2), c1, "peer", t + 1s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), AttemptLedgerError::UnknownAttempt);
    // The key is known but the acknowledgement came over c2. That is a different error from an
    // unknown key, and the attempt remains for its own circuit.
    const auto elsewhere = ledger->take_acknowledged_attempt(message(1), c2, "peer", t + 1s);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), AttemptLedgerError::OtherCircuit);
    EXPECT_EQ(ledger->size(), 1u) << "the attempt stays";

    // Moves the clock so that the acknowledgement time, t + 1s, and the acknowledged send time, t,
    // can be told apart below.
    pool.clock->advance(1s);
    const auto taken = ledger->take_acknowledged_attempt(message(1), c1, "peer", now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->sent_at, t);
    EXPECT_EQ(ledger->size(), 0u);
    const auto record = pool.manager->circuit_health.get(c1);
    ASSERT_TRUE(record);
    const auto& peer = record->targets.at("peer");
    EXPECT_TRUE(peer.outstanding.empty());
    EXPECT_EQ(peer.last_ack_at, now());
    EXPECT_EQ(peer.acked_through, t);
}

TEST_F(AttemptLedgerTest, PeerSessionEvidenceHoldsThirtyTwoPairs) {
    // This ledger has its own capacity and lifetime and needs PairHash for its key, although it
    // shares the manager with the fixture's ledger.
    auto evidence = new_route_attempt_ledger<IdentityPair, RouteEvidence, PairHash>(pool.manager, 32, 10s);
    for (int i = 0; i < 32; ++i) {
        const std::string peer = "peer" + std::to_string(i);
        ASSERT_TRUE(evidence->record_route_attempt({"me", peer}, RouteEvidence{c1, "me", peer, now(), i == 0}));
    }
    const auto refused = evidence->record_route_attempt({"me", "peer32"}, RouteEvidence{c1, "me", "peer32", now()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AttemptLedgerError::AttemptLedgerFull);
    EXPECT_EQ(evidence->next_attempt_expiry(), now() + 10s);
    // Taking an attempt frees its slot, so the pair refused above is accepted next.
    EXPECT_TRUE(evidence->take_acknowledged_attempt({"me", "peer3"}, c1, "peer3", now()));
    EXPECT_TRUE(evidence->record_route_attempt({"me", "peer32"}, RouteEvidence{c1, "me", "peer32", now()}));
}

}  // namespace
}  // namespace korvane::relay::circuit
