/*
 * Drives a circuit manager through sends, acknowledgements, verifications and time-out sweeps on a
 * clock moved by hand, and compares the health records that result. A send adds to a target's
 * outstanding count on one circuit; an acknowledgement, a release or an overdue sweep takes it off
 * again. A sweep also puts a strike on the target, which counts across circuits, and may hold the
 * target off the suspect circuit. Sends become overdue by advancing the clock and then sweeping,
 * so that order matters throughout. The closing stress test makes the same calls from several
 * threads at once.
 */
#include "relay/circuit/health_probing.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/eligibility.hpp"
#include "support/circuit_pool.hpp"

#include <atomic>
#include <random>
#include <thread>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::CircuitPool;

// The test framework builds a new fixture object for each test, so records, strikes and clock time
// do not carry over from one test to the next.
class HealthTest : public ::testing::Test {
protected:
    CircuitManager& m() { return *pool.manager; }
    Instant now() const { return pool.clock->now(); }

    // Returns a copy, so a value kept from before a call does not show what that call changed;
    // fetch it again. Dereference it only after a send, a verification or health_record_for has
    // made the record.
    std::optional<CircuitHealth> health(const CircuitId& id) const { return pool.manager->circuit_health.get(id); }

    // A missing record and a missing target both read as an empty map, so an empty result alone
    // does not tell whether the target still has an entry.
    std::map<Instant, std::uint32_t> outstanding(const CircuitId& id, std::string_view target) const {
        const auto record = health(id);
        if (!record) return {};
        const auto found = record->targets.find(target);
        return found == record->targets.end() ? std::map<Instant, std::uint32_t>{} : found->second.outstanding;
    }

    // The manager goes along with the record because the time-out also depends on the target's
    // strikes, which lie outside the record: 3 s without a strike, 6 s with one.
    std::optional<Instant> deadline(const CircuitId& id) const {
        const auto record = health(id);
        return record ? earliest_acknowledgement_deadline(*record, *pool.manager) : std::nullopt;
    }

    // A circuit without a record reads as settled, so this cannot tell an unknown circuit from a
    // quiet one.
    ProbeState probe_state(const CircuitId& id) const {
        const auto record = health(id);
        return record ? record->probe_state : ProbeState::settled;
    }

    CircuitPool pool;
};

TEST_F(HealthTest, SendsAndAcknowledgementsKeepTheOutstandingCounts) {
    const auto id = pool.add({"owner", "r1"});
    const Instant t = now();
    EXPECT_EQ(health(id), std::nullopt) << "records are made on first need";
    // Both sends carry the same instant and share one map entry with count 2, rather than the
    // second replacing the first.
    record_circuit_send(m(), id, "peer", t);
    record_circuit_send(m(), id, "peer", t);
    EXPECT_EQ(outstanding(id, "peer"), (std::map<Instant, std::uint32_t>{{t, 2}}));
    EXPECT_EQ(deadline(id), t + 3s);

    record_circuit_acknowledgement(m(), id, "peer", t, t + 100ms, true);
    EXPECT_EQ(outstanding(id, "peer"), (std::map<Instant, std::uint32_t>{{t, 1}})) << "two sends need two answers";
    EXPECT_EQ(deadline(id), std::nullopt) << "nothing later than the acknowledged instant";
    // The release takes the last count at t, and the entry goes with it: a count of zero is not
    // kept. The target itself stays, as the lookup below relies on.
    release_circuit_send(m(), id, "peer", t);
    EXPECT_TRUE(outstanding(id, "peer").empty());

    const auto delivery = health(id)->targets.at("peer");
    EXPECT_FALSE(delivery.rtt.has_sample()) << "the first acknowledgement gives no sample";
    // The two fields measure different things: acked_through is the send instant that was answered
    // and bounds the deadline, while last_ack_at is when the answer came, 100 ms later.
    EXPECT_EQ(delivery.acked_through, t);
    EXPECT_EQ(delivery.last_ack_at, t + 100ms);

    record_circuit_send(m(), id, "peer", t + 1s);
    record_circuit_acknowledgement(m(), id, "peer", t + 1s, t + 1s + 200ms, true);
    // The first sample is taken whole, so the smoothed value equals the 200 ms between this send
    // and its answer.
    EXPECT_EQ(health(id)->targets.at("peer").rtt.srtt, 200ms) << "the second one does";

    // Unknown circuits, targets and instants are ignored; releasing never
    // makes a record.
    record_circuit_send(m(), "no such circuit", "peer", t);
    release_circuit_send(m(), id, "stranger", t);
    release_circuit_send(m(), id, "peer", t + 9s);
    // This circuit is registered but has had no send, so it has no record. The release must leave
    // it so, and the single record counted below is that of the first circuit.
    const auto other = pool.add({"owner", "r2"});
    release_circuit_send(m(), other, "peer", t);
    EXPECT_EQ(m().circuit_health.size(), 1u);
}

TEST_F(HealthTest, AFullTargetTableEvictsTheIdleTargetAnsweredLongestAgo) {
    const auto id = pool.add({"owner", "r1"});
    const Instant t = now();
    // Fills the table with 256 answered targets. The send instants are all t and the answers come
    // at t + 0 ms to t + 255 ms, so only the time of the answer can put them in order for
    // eviction.
    for (int i = 0; i < 256; ++i) {
        const std::string target = "t" + std::to_string(i);
        record_circuit_send(m(), id, target, t);
        record_circuit_acknowledgement(m(), id, target, t, t + std::chrono::milliseconds(i), false);
    }
    record_circuit_send(m(), id, "t0", t + 1s);  // the oldest answer, but busy
    // The 257th target needs a place. t0 has the oldest answer but waits for another one, so t1,
    // answered at t + 1 ms, is the oldest idle target and goes.
    record_circuit_send(m(), id, "new", t + 1s);
    // This is a copy, which lets the loop below walk it while the sends change the record itself.
    auto targets = health(id)->targets;
    EXPECT_EQ(targets.size(), 256u);
    EXPECT_TRUE(targets.contains("t0") && targets.contains("new"));
    EXPECT_FALSE(targets.contains("t1"));

    for (const auto& [target, delivery] : targets)
        record_circuit_send(m(), id, target, t + 2s);
    // By now all 256 targets have a send outstanding. Evicting one would lose its count, so the
    // table goes over its usual size instead.
    record_circuit_send(m(), id, "one more", t + 2s);
    EXPECT_EQ(health(id)->targets.size(), 257u) << "nothing idle to evict: the table grows";
}

TEST_F(HealthTest, ASendWakesTheSchedulerOnlyForAnEarlierDeadline) {
    const auto id = pool.add({"owner", "r1"});
    // Whether a wake-up is stored: a waiter finishes at once.
    const auto woken = [&] {
        // The manager is passed as a parameter, not captured, because the lambda object ends with
        // this statement while the task may still be waiting. Parameters live in the coroutine's
        // own frame.
        auto waiter = pool.runtime.spawn([](CircuitManager& manager) -> platform::runtime::Task<void> {
            co_await manager.health_notify.notified();
        }(m()));
        pool.runtime.run_until_idle();
        // Read before the abort, which ends a waiter that found nothing. Left alive, that waiter
        // would take the wake-up meant for the next call of woken.
        const bool finished = waiter.is_finished();
        waiter.abort();
        pool.runtime.run_until_idle();
        return finished;
    };
    {
        std::lock_guard guard(m().armed_health_deadline.lock);
        // Stands in for a scheduler already set to wake in 2 s. A send needs to wake it only if
        // its own deadline comes before that.
        m().armed_health_deadline.at = now() + 2s;
    }
    record_circuit_send(m(), id, "peer", now());  // due at +3 s, after the armed one
    EXPECT_FALSE(woken());
    // Back-dating the send by 2 s brings its 3 s time-out to now + 1 s, ahead of the armed now + 2
    // s. The other target name keeps it apart from the first send.
    record_circuit_send(m(), id, "other", now() - 2s);  // due at +1 s
    EXPECT_TRUE(woken());
}

TEST_F(HealthTest, ASweepStrikesATargetOnceAndReportsEveryCircuit) {
    const CircuitId ids[] = {pool.add({"owner", "r1"}), pool.add({"owner", "r2"}), pool.add({"owner", "r3"})};
    const Instant t = now();
    for (const auto& id : ids)
        record_circuit_send(m(), id, "peer", t);
    // One millisecond short of the 3 s time-out nothing is reported; at exactly 3 s the sends are
    // overdue, so the limit is inclusive.
    pool.clock->advance(2999ms);
    EXPECT_TRUE(sweep_acknowledgement_timeouts(m(), now()).empty());
    pool.clock->advance(1ms);
    const auto suspects = sweep_acknowledgement_timeouts(m(), now());
    ASSERT_EQ(suspects.size(), 3u);
    for (const auto& suspect : suspects) {
        EXPECT_EQ(suspect.target, "peer");
        EXPECT_FALSE(suspect.rerouted) << "no alternative carried an acknowledgement";
        EXPECT_TRUE(health(suspect.circuit_id)->suspect_targets.contains("peer"));
        EXPECT_EQ(probe_state(suspect.circuit_id), ProbeState::reverify_wanted);
        EXPECT_TRUE(outstanding(suspect.circuit_id, "peer").empty()) << "overdue sends are reported once";
    }
    // Three circuits lost the same target in one sweep, yet it gets one strike, not three.
    // Otherwise a single silent target with many circuits would back off far too quickly.
    EXPECT_EQ(target_strikes_of(m(), "peer"), 1u);
    EXPECT_TRUE(sweep_acknowledgement_timeouts(m(), now()).empty());

    // The strike doubles the next time-out; a later overdue sweep adds one.
    record_circuit_send(m(), ids[0], "peer", now());
    // One strike doubles the 3 s time-out to 6 s. The strike came from a sweep over three circuits
    // but applies to a new send on this one.
    EXPECT_EQ(deadline(ids[0]), now() + 6s);
    pool.clock->advance(6s);
    EXPECT_EQ(sweep_acknowledgement_timeouts(m(), now()).size(), 1u);
    EXPECT_EQ(target_strikes_of(m(), "peer"), 2u);

    // Strikes lapse 30 s after the last one, or end with an acknowledgement.
    pool.clock->advance(30s);
    EXPECT_EQ(target_strikes_of(m(), "peer"), 0u);
    record_circuit_send(m(), ids[1], "peer", now());
    pool.clock->advance(3s);
    sweep_acknowledgement_timeouts(m(), now());
    EXPECT_EQ(target_strikes_of(m(), "peer"), 1u);
    // The sweep has already removed the overdue send, and nothing was sent at this instant. The
    // acknowledgement still proves that the target answers, so it clears the strike.
    record_circuit_acknowledgement(m(), ids[1], "peer", now(), now(), false);
    EXPECT_EQ(target_strikes_of(m(), "peer"), 0u);
    // The counter follows the number of targets with strikes, so it has to fall when the
    // acknowledgement ends the last one.
    EXPECT_EQ(m().strike_count.load(), 0u);
}

TEST_F(HealthTest, AFullStrikeTableRefusesANewTargetUntilEntriesLapse) {
    const auto id = pool.add({"owner", "r1"});
    // Puts 1024 entries straight into the strike table, each lapsing 10 s from now with one
    // strike, instead of timing out that many targets.
    for (int i = 0; i < 1024; ++i)
        m().target_strikes.insert("filler" + std::to_string(i), TargetStrikes{now() + 10s, 1});
    // The counter is kept beside the table and does not follow direct inserts, so it is set by
    // hand to match.
    m().strike_count = 1024;
    record_circuit_send(m(), id, "peer", now());
    pool.clock->advance(3s);
    // A full strike table costs the target its strike but not the report: the overdue send is
    // still returned as a suspect.
    ASSERT_EQ(sweep_acknowledgement_timeouts(m(), now()).size(), 1u);
    EXPECT_EQ(target_strikes_of(m(), "peer"), 0u);
    record_circuit_send(m(), id, "peer", now());
    EXPECT_EQ(deadline(id), now() + 3s) << "its time-outs stay at no strikes";

    // The clock now stands 13 s after the start. The fillers lapsed at 10 s and the second send,
    // made at 3 s, was due at 6 s, so one sweep both clears the table and adds the new strike.
    pool.clock->advance(10s);  // the fillers lapse and are purged
    ASSERT_EQ(sweep_acknowledgement_timeouts(m(), now()).size(), 1u);
    EXPECT_EQ(target_strikes_of(m(), "peer"), 1u);
    EXPECT_EQ(m().strike_count.load(), 1u);
    EXPECT_EQ(m().target_strikes.size(), 1u);
}

// Two usable circuits of "owner" to "peer", attached to relay "rx": the
// sweep moves "peer" off the suspect one only when the other recently
// carried an acknowledgement from it.
class RerouteTest : public HealthTest {
protected:
    // Both targets are attached to the same relay and both circuits end there, so either circuit
    // can serve either target. That lets the tests tell a hold on one target from a fault of the
    // whole circuit.
    void SetUp() override {
        pool.attach("peer", {"rx"});
        pool.attach("friend", {"rx"});
        suspect = pool.add_usable({"owner", "r1", "rx"});
        alternative = pool.add_usable({"owner", "r2", "rx"});
    }

    // Asks the eligibility check that route selection depends on, so the tests see the effect of a
    // hold and not just its entry in the record.
    RouteIneligibility usable(const CircuitId& id, std::string_view target) {
        const std::vector<std::string> attachment{"rx"};
        return check_circuit_usable(m(), pool.record(id), "owner", target, attachment);
    }

    CircuitId suspect, alternative;
};

TEST_F(RerouteTest, AnOverdueTargetMovesToAVerifiedAlternative) {
    record_circuit_send(m(), alternative, "peer", now());
    // This acknowledgement is the evidence the sweep looks for. At the sweep it is 3 s old;
    // without it the target would stay where it is, merely reported.
    record_circuit_acknowledgement(m(), alternative, "peer", now(), now(), false);
    record_circuit_send(m(), suspect, "peer", now());
    // Read before the sweep, so the comparison at the end spans both the start and the end of the
    // hold. A growing generation shows that what route selection reads has changed.
    const auto generation = m().quality_generation.load();
    pool.clock->advance(3s);
    const auto suspects = sweep_acknowledgement_timeouts(m(), now());
    ASSERT_EQ(suspects, (std::vector<RouteSuspect>{{suspect, "peer", true}}));
    // The hold covers one target on one circuit: peer is kept off the suspect circuit, while
    // friend may still use it and peer may still use the alternative.
    EXPECT_EQ(usable(suspect, "peer"), RouteIneligibility::HealthUnusable);
    EXPECT_EQ(usable(suspect, "friend"), RouteIneligibility::Eligible);
    EXPECT_EQ(usable(alternative, "peer"), RouteIneligibility::Eligible);
    EXPECT_EQ(probe_state(alternative), ProbeState::reverify_wanted) << "the best alternative is probed too";
    EXPECT_FALSE(health(suspect)->suspect_targets.contains("peer")) << "a held target is no longer a suspect";

    // An acknowledgement over the held circuit ends the hold at once.
    record_circuit_acknowledgement(m(), suspect, "peer", now(), now(), false);
    EXPECT_EQ(usable(suspect, "peer"), RouteIneligibility::Eligible);
    EXPECT_GT(m().quality_generation.load(), generation);
}

TEST_F(RerouteTest, NoReroutingWithoutARecentAcknowledgementOrACircuit) {
    record_circuit_send(m(), alternative, "peer", now());
    record_circuit_acknowledgement(m(), alternative, "peer", now(), now(), false);
    // By the sweep the acknowledgement is 34 s old, since the clock moves 31 s here and 3 s more
    // after the send.
    pool.clock->advance(31s);  // the evidence is too old
    record_circuit_send(m(), suspect, "peer", now());
    pool.clock->advance(3s);
    EXPECT_EQ(sweep_acknowledgement_timeouts(m(), now()), (std::vector<RouteSuspect>{{suspect, "peer", false}}));

    // The suspect circuit leaves the table between collection and rerouting.
    record_circuit_acknowledgement(m(), alternative, "peer", now(), now(), false);
    record_circuit_send(m(), suspect, "peer", now());
    pool.clock->advance(6s);
    // Takes the circuit out of its table but leaves its health record, so the sweep still finds
    // the overdue send and reports it, with nothing left to put a hold on.
    m().circuits.remove(suspect);
    EXPECT_EQ(sweep_acknowledgement_timeouts(m(), now()), (std::vector<RouteSuspect>{{suspect, "peer", false}}));
}

TEST_F(RerouteTest, HoldsLengthenAfterEachVerificationUntilAnAcknowledgement) {
    EXPECT_FALSE(hold_target_on_circuit(m(), suspect, "peer", now())) << "holding never makes a record";
    // Makes the record that a hold needs. The lambda below dereferences that record, so it must
    // not be called before this.
    record_circuit_verified(m(), suspect, 50'000, now());
    const auto hold_ends = [&] { return earliest_hold_expiry(*health(suspect)); };

    ASSERT_TRUE(hold_target_on_circuit(m(), suspect, "peer", now()));
    const Instant first_end = now() + 8s;
    EXPECT_EQ(hold_ends(), first_end);
    // One second into the hold a second request returns false and the end stays at 8 s from the
    // first. If repeats restarted it, steady time-outs could keep a target held without end.
    pool.clock->advance(1s);
    EXPECT_FALSE(hold_target_on_circuit(m(), suspect, "peer", now())) << "a second hold does not restart it";
    EXPECT_EQ(hold_ends(), first_end);

    // The full 8 s have passed, but time alone does not free the target: the circuit must verify
    // after the hold has ended.
    pool.clock->advance(7s);
    EXPECT_EQ(usable(suspect, "peer"), RouteIneligibility::HealthUnusable) << "held until it verifies again";
    // Returns true because the target becomes eligible again, which is a change for route
    // selection.
    EXPECT_TRUE(record_circuit_verified(m(), suspect, 50'000, now()));
    EXPECT_EQ(usable(suspect, "peer"), RouteIneligibility::Eligible);
    ASSERT_TRUE(hold_target_on_circuit(m(), suspect, "peer", now()));
    // The second hold in a row is twice the first, 16 s instead of 8 s. The verification ended the
    // hold but kept its history.
    EXPECT_EQ(hold_ends(), now() + 16s);

    record_circuit_acknowledgement(m(), suspect, "peer", now(), now(), false);
    EXPECT_EQ(hold_ends(), std::nullopt);
    ASSERT_TRUE(hold_target_on_circuit(m(), suspect, "peer", now()));
    EXPECT_EQ(hold_ends(), now() + 8s) << "the acknowledgement forgot the hold history";
}

TEST_F(HealthTest, ReverificationRequestsMoveTheProbeState) {
    // One transition: the state before, whether the request comes with a suspicion, whether the
    // call should report a change, and the state after.
    struct Row {
        ProbeState from;
        bool suspect;
        bool changed;
        ProbeState to;
    };
    const auto id = pool.add({"owner", "r1"});
    // Requests can raise the state from settled through plain_probe_wanted to reverify_wanted but
    // not lower it. A request that would leave it as it is returns false.
    const Row rows[] = {
        {ProbeState::settled, true, true, ProbeState::reverify_wanted},
        {ProbeState::settled, false, true, ProbeState::plain_probe_wanted},
        {ProbeState::plain_probe_wanted, true, true, ProbeState::reverify_wanted},
        {ProbeState::plain_probe_wanted, false, false, ProbeState::plain_probe_wanted},
        {ProbeState::reverify_wanted, true, false, ProbeState::reverify_wanted},
        {ProbeState::reverify_wanted, false, false, ProbeState::reverify_wanted},
    };
    for (const Row& row : rows) {
        // Sets the starting state directly; for the first row this also makes the record.
        health_record_for(m(), id, [&](CircuitHealth& h) { h.probe_state = row.from; });
        EXPECT_EQ(request_circuit_reverification(m(), id, row.suspect), row.changed);
        EXPECT_EQ(probe_state(id), row.to);
    }
    // While a probe is in flight within its time-out nothing changes.
    health_record_for(m(), id, [&](CircuitHealth& h) {
        h.probe_state = ProbeState::settled;
        h.probe_started_at = now();
        h.probe_timeout = 10s;
    });
    // At 9 s of a 10 s time-out the probe still counts as in flight and the request is dropped. At
    // exactly 10 s it counts as lost, and the same request goes through.
    pool.clock->advance(9s);
    EXPECT_FALSE(request_circuit_reverification(m(), id, true));
    EXPECT_EQ(probe_state(id), ProbeState::settled);
    pool.clock->advance(1s);
    EXPECT_TRUE(request_circuit_reverification(m(), id, true));
    EXPECT_FALSE(request_circuit_reverification(m(), "no such circuit", true));
}

TEST_F(HealthTest, AVerificationClearsSuspicionAndBackOffAndDecaysFailures) {
    const auto id = pool.add({"owner", "r1"});
    // Sets up a circuit in trouble in all the ways a verification should settle: back-off,
    // suspicion, blame, failures and a running probe.
    health_record_for(m(), id, [&](CircuitHealth& h) {
        h.backoff_until = now() + 4s;
        h.suspect_targets.insert("peer");
        h.blamed_nodes.insert("r1");
        h.failure_count = 2;
        h.last_failure_at = now();
        h.probe_state = ProbeState::reverify_wanted;
        h.probe_started_at = now();
        h.probe_timeout = 5s;
    });
    pool.clock->advance(3s);  // the back-off of two failures is 4 s: no decay yet
    // The round trip is given in microseconds, so 80'000 is the 80 ms expected below. The result
    // is true because the back-off and the suspicions went away.
    EXPECT_TRUE(record_circuit_verified(m(), id, 80'000, now()));
    auto h = *health(id);
    EXPECT_EQ(h.rtt.srtt, 80ms);
    EXPECT_EQ(h.verification_count, 1u);
    EXPECT_EQ(h.verified_at, now());
    EXPECT_FALSE(h.backoff_until || h.probe_started_at);
    EXPECT_TRUE(h.suspect_targets.empty() && h.blamed_nodes.empty());
    EXPECT_EQ(h.probe_timeout, Duration::zero());
    EXPECT_EQ(h.probe_state, ProbeState::settled);
    EXPECT_EQ(h.failure_count, 2u);
    // This instant belongs to the manager, not to the circuit's record, and moves with the
    // verification too.
    EXPECT_EQ(m().last_verified_at.at, now());

    // Now 4 s have passed since the last failure, which equals the back-off, so this verification
    // takes the failure count from 2 to 1. It returns false all the same.
    pool.clock->advance(1s);
    EXPECT_FALSE(record_circuit_verified(m(), id, 80'000, now())) << "nothing route selection reads changed";
    EXPECT_EQ(health(id)->failure_count, 1u);
    EXPECT_FALSE(record_circuit_verified(m(), "no such circuit", 1, now()));
}

TEST_F(HealthTest, ATargetAnsweringSlowerThanTheBaselineAsksForReverification) {
    const auto id = pool.add({"owner", "r1"});
    record_circuit_verified(m(), id, 100'000, now());
    // Sets the path's baseline by hand to the same 100 ms as the verification, so that the
    // target's own extra delay is the only difference.
    health_record_for(m(), id, [](CircuitHealth& h) { h.path_rtt = 100ms; });
    // Sends, lets the round trip pass on the clock and acknowledges. As the clock moves in each
    // call, the send instants differ and rise.
    const auto answer = [&](Duration round_trip) {
        const Instant sent = now();
        record_circuit_send(m(), id, "peer", sent);
        pool.clock->advance(round_trip);
        record_circuit_acknowledgement(m(), id, "peer", sent, now(), true);
    };
    answer(150ms);  // the first answer: no sample
    answer(150ms);  // offset 50 ms over the circuit's 100 ms
    EXPECT_EQ(probe_state(id), ProbeState::settled);
    // At 400 ms the smoothed round trip less the offset passes 100 ms plus
    // the shrinking tolerance (4 rttvar) at the sixteenth answer.
    for (int i = 0; i < 15; ++i)
        answer(400ms);
    EXPECT_EQ(probe_state(id), ProbeState::settled);
    answer(400ms);
    EXPECT_EQ(probe_state(id), ProbeState::reverify_wanted);
}

// Eight threads send, acknowledge, release, sweep and replace circuits at
// once; afterwards no target waits for an acknowledgement.
TEST(HealthStress, ConcurrentSendsAcknowledgementsSweepsAndRemovalsEndBalanced) {
    CircuitPool pool(64);
    CircuitManager& m = *pool.manager;
    for (int i = 0; i < 6; ++i)
        pool.add({"owner", "r" + std::to_string(i)});
    // A stored circuit picked at random; the table changes all the time.
    const auto pick = [&m](std::mt19937& random) {
        // Another thread may remove the chosen circuit before it is used, so the calls below must
        // cope with ids that no longer exist. An empty table gives a made-up id, which also avoids
        // a remainder by zero.
        const auto ids = m.circuits.keys();
        return ids.empty() ? CircuitId("gone") : ids[random() % ids.size()];
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 6; ++worker) {
        threads.emplace_back([&, worker] {
            std::mt19937 random(worker);
            for (int i = 0; i < 2000; ++i) {
                const CircuitId id = pick(random);
                const std::string target = "t" + std::to_string(random() % 5);
                // The clock stands still here, so the offset alone keeps instants apart: worker 1
                // uses 100,000 to 101,999 ns, clear of worker 0's 0 to 1,999. No thread can then
                // take off another's count by accident.
                const Instant sent = pool.clock->now() + std::chrono::nanoseconds(worker * 100000 + i);
                record_circuit_send(m, id, target, sent);
                // Either branch settles the send just made. If a sweep or a removal got there
                // first, the call finds nothing and must not count below zero.
                if (random() % 2)
                    record_circuit_acknowledgement(m, id, target, sent, sent + 1ms, true);
                else
                    release_circuit_send(m, id, target, sent);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(98);
        while (!stop) {
            // Sweeping 60 s ahead makes sends with the plain 3 s time-out overdue at once, so the
            // sweep competes with the workers for the same counts.
            sweep_acknowledgement_timeouts(m, pool.clock->now() + 60s);
            hold_target_on_circuit(m, pick(random), "t1", pool.clock->now());
            any_usable_circuit(m, "owner", "t1");
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(99);
        while (!stop) {
            // Registers the removed path again, so the workers keep finding circuits while old
            // records disappear under them.
            if (const auto removed = remove_circuit(m, pick(random)))
                register_circuit(m, removed->path, RegistrationMode::planned);
            record_circuit_verified(m, pick(random), 1000, pool.clock->now());
        }
    });
    // The six senders finish first while sweeps and removals still run; stopping those earlier
    // would leave part of the traffic without any contention.
    for (int worker = 0; worker < 6; ++worker)
        threads[worker].join();
    stop = true;
    threads[6].join();
    threads[7].join();
    // Runs after all eight threads have joined. What is left outstanding here would be a count
    // that neither its sender, a sweep nor a removal took away.
    m.circuit_health.for_each([&](const CircuitId& id, const CircuitHealth& health) {
        for (const auto& [target, delivery] : health.targets)
            EXPECT_TRUE(delivery.outstanding.empty()) << id << " " << target;
    });
}

}  // namespace
}  // namespace korvane::relay::circuit
