/*
 * Checks the life of a circuit's stored session set: handed out by lookups, ended by expiry,
 * counter exhaustion, path or revision changes, resets and removal, and finally borrowed by a send
 * slot. The fixture's tests add a circuit to a pool with a manual clock, store a set for it,
 * change one thing and look the session up again. A reset shows in four places at once, the
 * session map, the set's active flag, the verified targets and the deadline index, while the
 * circuit's revision counts it. The last test leaves circuits aside and has threads race for one
 * hop session's counters.
 */
#include "relay/circuit/circuit_sessions.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "support/circuit_pool.hpp"
#include "support/hop_sessions.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::CircuitPool;
using test_support::hop_session;
using test_support::store_fresh_sessions;
using test_support::store_session_set;

class SessionHandles : public ::testing::Test {
protected:
    CircuitManager& m() { return *pool.manager; }
    Instant now() const { return pool.clock->now(); }
    // Sums the ids under every expiry instant, because circuits whose sets expire at the same
    // moment share one bucket and counting buckets would miss some. The index is read under its
    // own lock, which is released on return.
    std::size_t deadline_entries() {
        const std::lock_guard guard(m().session_deadlines.lock);
        std::size_t entries = 0;
        for (const auto& [expiry, ids] : m().session_deadlines.by_expiry)
            entries += ids.size();
        return entries;
    }

    // A circuit verified for its owner, with sessions stored.
    CircuitId verified(std::initializer_list<std::string_view> identities) {
        const auto id = pool.add(identities);
        EXPECT_EQ(circuit_revision(m(), id), 0u);
        // The visitor gets a const record, yet the insert works because the target set is reached
        // through a pointer. Without this entry, the emptiness check in expect_reset would pass
        // even if a reset forgot nothing.
        pool.manager->circuits.visit(
            id, [&](const CircuitRecord& record) { record.verified_targets->insert(record.path[0].identity); });
        return id;
    }

    // Whether the circuit's session was ended: set gone and inactive, the
    // verified targets forgotten, the revision advanced to `revision`.
    void expect_reset(const CircuitId& id, const CircuitSessionSet& set, std::uint64_t revision) {
        EXPECT_FALSE(m().circuit_sessions.contains(id));
        EXPECT_FALSE(set.active.load());
        EXPECT_TRUE(pool.record(id).verified_targets->empty());
        EXPECT_EQ(circuit_revision(m(), id), revision);
        // Counts over the whole manager and not just this circuit, so the helper fits only tests
        // in which no other circuit has a stored set.
        EXPECT_EQ(deadline_entries(), 0u);
    }

    CircuitPool pool;
};

TEST_F(SessionHandles, AValidSetIsHandedOutAndItsFirstHopKnown) {
    // The first element of a path is the owner itself; the first hop is the second element, here
    // "r1".
    const auto id = verified({"owner", "r1", "r2"});
    const auto set = store_fresh_sessions(m(), id);
    EXPECT_EQ(deadline_entries(), 1u);
    EXPECT_EQ(circuit_session_handle(m(), id), set);
    EXPECT_TRUE(circuit_has_session(m(), id));
    EXPECT_EQ(circuit_first_hop(m(), id), "r1");
    // Every read shares the text the record keeps: a send copies nothing.
    EXPECT_EQ(circuit_first_hop(m(), id)->data(), pool.record(id).first_relay.data());
    EXPECT_EQ(circuit_first_hop_is(m(), id, "r1"), true);
    EXPECT_EQ(circuit_first_hop_is(m(), id, "r2"), false);
    EXPECT_TRUE(check_prepared_session(m(), id, *set));
    // An unknown circuit answers with null or nullopt, which keeps "no such circuit" apart from
    // the plain false given above for a known circuit with a different first hop.
    EXPECT_EQ(circuit_session_handle(m(), "no such circuit"), nullptr);
    EXPECT_EQ(circuit_first_hop(m(), "no such circuit"), std::nullopt);
    EXPECT_EQ(circuit_first_hop_is(m(), "no such circuit", "r1"), std::nullopt);
}

TEST_F(SessionHandles, AHopSessionExpiringExactlyNowIsInvalid) {
    const auto id = verified({"owner", "r1", "r2"});
    // One session per hop after the owner. The set is only as good as its shortest-lived hop, here
    // the second one with 60 s.
    const auto set = store_session_set(m(), id, {hop_session(now()), hop_session(now(), 60s)});
    pool.clock->advance(60s - 1ns);
    EXPECT_TRUE(circuit_has_session(m(), id));
    // The expiry bound is exclusive: at 60 s less 1 ns the set is still handed out, at exactly 60
    // s it is not.
    pool.clock->advance(1ns);
    // The lookup does the reset itself; no other call on the manager stands between the clock step
    // and the checks.
    EXPECT_EQ(circuit_session_handle(m(), id), nullptr);
    expect_reset(id, *set, 1);
}

TEST_F(SessionHandles, ACounterPastItsLimitResetsTheSetAtTheNextLookup) {
    const auto id = verified({"owner", "r1"});
    // One counter short of the limit, with a lifetime of 7200 s on a clock that never moves here,
    // so that only the counter can make the session invalid.
    const auto last = hop_session(now(), 7200s, session::kSessionSequenceLimit - 1);
    const auto set = store_session_set(m(), id, {last});
    EXPECT_TRUE(circuit_has_session(m(), id)) << "4,194,303 is still usable";
    // A take returns the current value and then advances it: it hands out 4,194,303 and leaves
    // 4,194,304, which equals the limit, so the next take is refused.
    EXPECT_EQ(last->take_counter(), session::kSessionSequenceLimit - 1);
    EXPECT_EQ(last->counter(), 4'194'304u);
    EXPECT_EQ(last->take_counter().error(), session::SessionEstablishmentError::Kind::SequenceExhausted);
    EXPECT_EQ(last->counter(), 4'194'304u) << "a refused take leaves the counter";
    EXPECT_FALSE(circuit_has_session(m(), id));
    expect_reset(id, *set, 1);
}

TEST_F(SessionHandles, AChangedPathOrRevisionEndsTheSet) {
    const auto id = verified({"owner", "r1", "r2"});
    auto set = store_fresh_sessions(m(), id);
    // Registered again under the same identifier with another path.
    m().circuits.modify(id, [](CircuitRecord& record) {
        // Only the last identity differs, and the revision stays at 0, so the mismatch has to be
        // found by comparing paths. The reset then moves the revision from 0 to 1.
        record.path = test_support::circuit_path({"owner", "r1", "r3"});
    });
    EXPECT_EQ(circuit_session_handle(m(), id), nullptr);
    expect_reset(id, *set, 1);

    // The reset above emptied the verified targets; the owner goes back in so that the second
    // expect_reset has something to see forgotten.
    pool.manager->circuits.visit(id, [](const CircuitRecord& record) { record.verified_targets->insert("owner"); });
    set = store_fresh_sessions(m(), id);
    // This time the path is unchanged and only the revision moves. It stands at 1 after the first
    // reset, goes to 2 here, and the reset at the lookup makes it 3.
    m().circuit_revisions.modify(id, [](std::uint64_t& revision) { ++revision; });
    EXPECT_EQ(circuit_session_handle(m(), id), nullptr);
    expect_reset(id, *set, 3);
}

TEST_F(SessionHandles, ResetsEndOnlyAStoredSetAndWakeWaiters) {
    const auto id = verified({"owner", "r1"});
    EXPECT_FALSE(invalidate_circuit_session(m(), id));
    // Taken before the reset that has a set to end, so the wake-up is already due when the wait
    // begins further down.
    auto subscription = circuit_change_subscription(m());
    reset_circuit_session(m(), id);
    EXPECT_EQ(circuit_revision(m(), id), 0u) << "no set: nothing advances";
    EXPECT_TRUE(pool.record(id).verified_targets->contains("owner"));

    const auto set = store_fresh_sessions(m(), id);
    reset_circuit_session(m(), id);
    expect_reset(id, *set, 1);
    bool woken = false;
    // The subscription and the flag are passed as parameters, not captured: the coroutine frame
    // then owns the subscription, while the flag refers to a local that outlives block_on.
    pool.runtime.block_on([](platform::runtime::Notify::Subscription s, bool& flag) -> platform::runtime::Task<void> {
        co_await s.wait();
        flag = true;
    }(std::move(subscription), woken));
    EXPECT_TRUE(woken);
}

TEST_F(SessionHandles, RemovingOrRetiringACircuitEndsItsSession) {
    const auto id = verified({"owner", "r1"});
    const auto set = store_fresh_sessions(m(), id);
    // The flag is set directly on the record, without going through removal, to show what
    // retirement alone does: lookups refuse the circuit, but nothing is reset.
    m().circuits.modify(id, [](CircuitRecord& record) { record.retired = true; });
    EXPECT_FALSE(check_prepared_session(m(), id, *set));
    EXPECT_EQ(circuit_first_hop(m(), id), std::nullopt);
    EXPECT_EQ(circuit_first_hop_is(m(), id, "r1"), std::nullopt);
    EXPECT_EQ(circuit_session_handle(m(), id), nullptr);
    EXPECT_TRUE(set->active.load()) << "a retired circuit's set stays until the circuit goes";

    // Removal goes further than a reset: besides ending the set, it erases the revision entry,
    // where a reset would keep it and advance it.
    ASSERT_TRUE(remove_circuit(m(), id));
    EXPECT_FALSE(set->active.load());
    EXPECT_FALSE(m().circuit_sessions.contains(id));
    EXPECT_FALSE(m().circuit_revisions.contains(id));
    EXPECT_EQ(deadline_entries(), 0u);
}

TEST_F(SessionHandles, APreparedSessionWhoseHopLapsedResetsOnlyTheStoredSet) {
    const auto id = verified({"owner", "r1"});
    // Expires at 20 s, and the set stored later at 30 s. One clock step of 30 s therefore makes
    // both lapse, and only their being stored or not tells them apart.
    const auto old_set = store_session_set(m(), id, {hop_session(now(), 20s)});
    invalidate_circuit_session(m(), id);
    EXPECT_FALSE(check_prepared_session(m(), id, *old_set)) << "no longer active";

    pool.manager->circuits.visit(id, [](const CircuitRecord& record) { record.verified_targets->insert("owner"); });
    const auto stored = store_session_set(m(), id, {hop_session(now(), 30s)});
    pool.clock->advance(30s);
    // Switched back on by hand; otherwise the check would refuse the old set for being inactive,
    // as it did above, and the lapsed hop would not be what is tested.
    old_set->active.store(true);
    EXPECT_FALSE(check_prepared_session(m(), id, *old_set)) << "its hop lapsed";
    EXPECT_TRUE(m().circuit_sessions.contains(id)) << "not the stored set: left alone";
    EXPECT_FALSE(check_prepared_session(m(), id, *stored));
    // Two sets have ended by now, yet the revision is 1: only one of the two endings advanced it.
    expect_reset(id, *stored, 1);
}

// Walks through the refusals in order: each step removes the cause of the previous refusal and
// meets the next one, until a slot is given. The order is difficulty, sessions, terminal
// attachment, then first-hop policy.
TEST_F(SessionHandles, SendSlotsNeedSessionsAnAttachedTerminalAndTheOwnersPolicy) {
    using Kind = SendSlotError::Kind;
    // A real key is needed here, unlike the plain "owner" elsewhere, because the difficulty policy
    // is registered under the key's bytes.
    const auto owner = crypto::testing::seeded_identity(51).public_key();
    const auto id = pool.add({owner.text(), "r1", "r2"});
    m().circuits.visit(id, [&](const CircuitRecord& record) { record.verified_targets->insert(owner.text()); });
    const auto valid = pow::express(8);

    // The difficulty is refused first, although the circuit has no sessions yet either.
    EXPECT_EQ(select_circuit_send_slot(m(), id, "peer", pow::express(8, 16)).error(),
              (SendSlotError{Kind::InvalidDifficulty, pow::DifficultyFault::ExpressHashLength}));
    EXPECT_EQ(to_string(select_circuit_send_slot(m(), id, "peer", valid).error()),
              "Circuit sessions are not established");
    const auto set = store_fresh_sessions(m(), id);
    EXPECT_EQ(to_string(select_circuit_send_slot(m(), id, "peer", valid).error()),
              "Circuit does not terminate at a relay attached to the target");
    {
        std::unique_lock graph(m().route_graph_lock);
        routing::route_graph_add_node(m().route_graph, test_support::relay_node("r2"));
        routing::route_graph_add_node(m().route_graph, test_support::client_node("peer"));
        // The edge starts at "r2", the last relay of the path; attachment of the target to an
        // earlier hop would not make the circuit end there.
        routing::route_graph_add_edge(m().route_graph, "r2", "peer", 1'000'000, 10);
    }
    EXPECT_EQ(to_string(select_circuit_send_slot(m(), id, "peer", valid).error()),
              "First hop difficulty policy is missing");
    ASSERT_TRUE(m().relay_assignments.register_assignment_baseline("r1", owner.bytes(), 1));

    auto slot = select_circuit_send_slot(m(), id, "peer", valid);
    ASSERT_TRUE(slot) << to_string(slot.error());
    EXPECT_EQ(slot->circuit_id, id);
    EXPECT_EQ(slot->first_relay, "r1");
    // Both borrowed from the set the slot holds.
    EXPECT_EQ(slot->circuit_id.data(), set->circuit_id.data());
    // Comparing data pointers shows the texts are views into the set, so they are valid only while
    // something, here the slot's own sessions member, keeps that set alive.
    EXPECT_EQ(slot->first_relay.data(), set->path[1].identity.data());
    EXPECT_EQ(slot->target.view(), "peer");
    EXPECT_EQ(slot->base_difficulty, valid);
    EXPECT_EQ(slot->sessions, set);
    EXPECT_EQ(slot->first_relay_policy.work_quantum, baseline_work_quantum);
    EXPECT_EQ(slot->scaled_difficulty.get(), nullptr);

    // A relay at "0.0.0.0" cannot be the terminal.
    {
        std::unique_lock graph(m().route_graph_lock);
        // The edge to "peer" stays in place, so the address alone turns the same request into a
        // refusal.
        m().route_graph.nodes.at("r2").address = "0.0.0.0";
    }
    EXPECT_EQ(select_circuit_send_slot(m(), id, "peer", valid).error().kind, Kind::NotAttachedToTarget);
}

// Eight threads try 200 takes each, 1600 in all, against 1000 remaining counters; 600 attempts
// have to be refused.
TEST(AuthenticatedSession, ConcurrentSendersGetDistinctCountersUpToTheLimit) {
    const auto start = session::kSessionSequenceLimit - 1000;
    const auto hop = hop_session(platform::runtime::Instant{}, 7200s, start);
    // One vector per thread, all created before the first thread starts, so the threads append
    // without a lock and their references stay valid.
    std::vector<std::vector<std::uint64_t>> taken(8);
    std::vector<std::thread> senders;
    for (auto& mine : taken) {
        senders.emplace_back([&hop, &mine] {
            for (int i = 0; i < 200; ++i) {
                if (auto counter = hop->take_counter()) mine.push_back(*counter);
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    std::vector<std::uint64_t> all;
    for (const auto& mine : taken)
        all.insert(all.end(), mine.begin(), mine.end());
    // The threads interleave freely, so only the sorted union can be compared. Exactly 1000 values
    // running from start without a gap rule out both duplicates and skipped counters.
    std::ranges::sort(all);
    ASSERT_EQ(all.size(), 1000u);
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], start + i);
    // At the very start of its 7200 s lifetime the session is already unusable, because its
    // counters are used up.
    EXPECT_FALSE(hop->usable_at(platform::runtime::Instant{}));
}

}  // namespace
}  // namespace korvane::relay::circuit
