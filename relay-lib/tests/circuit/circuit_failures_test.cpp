#include "relay/circuit/circuit_failures.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/verification_store.hpp"
#include "support/circuit_pool.hpp"
#include "support/hop_sessions.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::CircuitPool;

// A pool whose set-up time-out is 10 s.
struct TenSecondPool : CircuitPool {
    TenSecondPool() {
        auto config = std::make_shared<config::NetworkConfig>(*manager->config);
        config->routing.verify_timeout_secs = 10;
        manager = new_circuit_manager(std::move(config), clock, runtime.handle());
    }
};

class Failures : public ::testing::Test {
protected:
    CircuitManager& m() { return *pool.manager; }
    Instant now() const { return pool.clock->now(); }
    CircuitHealth health(const CircuitId& id) const { return pool.manager->circuit_health.get(id).value(); }

    // A circuit verified for its owner through the store, with sessions.
    CircuitId verified(std::initializer_list<std::string_view> identities) {
        const auto id = pool.add(identities);
        const std::string owner(*identities.begin());
        EXPECT_TRUE(store_verified_circuit(m(), id, owner, circuit_revision(m(), id).value(), 50'000));
        test_support::store_fresh_sessions(m(), id);
        return id;
    }

    std::vector<CircuitId> due(Duration minimum_age = 1h) {
        std::vector<CircuitId> ids;
        for (const DueProbe& probe : circuit_table_query(m(), filter, minimum_age, now()))
            ids.push_back(probe.circuit_id);
        return ids;
    }

    TenSecondPool pool;
    HealthFilter filter{{"owner"}, {"r1", "r2", "r3"}};
};

TEST_F(Failures, BackOffsDoubleFromTwoSecondsToEight) {
    const auto id = pool.add({"owner", "r1"});
    for (const Duration expected : {2s, 4s, 8s, 8s}) {
        ASSERT_TRUE(record_circuit_failure(m(), id, now(), "r9"));
        EXPECT_EQ(*health(id).backoff_until - now(), expected);
    }
    EXPECT_EQ(health(id).failure_count, 4u);
    EXPECT_TRUE(health(id).blamed_nodes.contains("r9"));
    EXPECT_FALSE(record_circuit_failure(m(), "no such circuit", now(), std::nullopt));
}

TEST_F(Failures, AFailureForgetsHoldsSuspectsAndOutstandingSends) {
    const auto id = pool.add({"owner", "r1"});
    record_circuit_send(m(), id, "peer", now());
    hold_target_on_circuit(m(), id, "held", now());
    m().circuit_health.modify(id, [](CircuitHealth& h) {
        h.suspect_targets.insert("peer");
        h.verification_failures = 2;
    });
    ASSERT_TRUE(record_circuit_failure(m(), id, now(), std::nullopt));
    const auto h = health(id);
    EXPECT_TRUE(h.held_targets.empty());
    EXPECT_TRUE(h.hold_history.empty()) << "the first hold left no history";
    EXPECT_TRUE(h.suspect_targets.empty());
    EXPECT_TRUE(h.targets.at("peer").outstanding.empty());
    EXPECT_EQ(h.verification_failures, 0u);
}

TEST(ProbeRoundTripTimeout, Table) {
    struct Case {
        std::optional<std::pair<Duration, Duration>> rtt;  // srtt, rttvar
        Duration expected;
    };
    const Case cases[] = {
        {std::nullopt, 10s},           // no sample: the set-up time-out
        {std::pair{200ms, 20ms}, 1s},  // 280 ms is raised to 1 s
        {std::pair{999ms, 0ms}, 1s},   // + 1 ms reaches exactly 1 s
        {std::pair{3s, 100ms}, 3400ms},
        {std::pair{3s, 100us}, 3001ms},  // 4 variances below 1 ms count as 1 ms
        {std::pair{9s, 2s}, 10s},        // at most the set-up time-out
    };
    for (const Case& c : cases) {
        RttEstimate rtt;
        if (c.rtt) {
            rtt.srtt = c.rtt->first;
            rtt.rttvar = c.rtt->second;
        }
        EXPECT_EQ(probe_round_trip_timeout(rtt, 10s), c.expected);
    }
}

// Without a round trip and with a 10 s set-up time-out, consecutive failures
// wait 20, 40, 80 and 160 s before the circuit is due again.
TEST_F(Failures, VerificationFailuresLengthenTheWaitBeforeTheNextProbe) {
    const auto id = pool.add({"owner", "r1"});
    for (const Duration wait : {20s, 40s, 80s, 160s, 160s}) {
        record_verification_failure(m(), id);
        EXPECT_EQ(health(id).probe_timeout, wait);
        EXPECT_EQ(health(id).probe_state, ProbeState::reverify_wanted);
        pool.clock->advance(wait - 1ns);
        EXPECT_TRUE(due().empty());
        pool.clock->advance(1ns);
        const auto probes = circuit_table_query(m(), filter, 1h, now());
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0], (DueProbe{id, "owner", "r1", 10s})) << "the round-trip time-out: no sample yet";
    }
    EXPECT_FALSE(health(id).backoff_until) << "no suspects: never a circuit failure";
}

TEST_F(Failures, TheThirdConsecutiveFailureWithSuspectsFailsTheCircuit) {
    const auto id = pool.add({"owner", "r1"});
    m().circuit_health.upsert(id, [](CircuitHealth& h) { h.suspect_targets.insert("peer"); });
    record_verification_failure(m(), id);
    record_verification_failure(m(), id);
    EXPECT_FALSE(health(id).backoff_until);
    record_verification_failure(m(), id);
    EXPECT_EQ(health(id).backoff_until, now() + 2s);
    EXPECT_EQ(health(id).verification_failures, 0u);
    EXPECT_TRUE(health(id).suspect_targets.empty());
}

TEST_F(Failures, APathFailureFailsTheCircuitOnlyWhenSomethingVerifiedSinceItBegan) {
    const auto id = pool.add({"owner", "r1"});
    const Instant started = now();
    record_verification_path_failure(m(), id, started);
    EXPECT_FALSE(health(id).backoff_until) << "nothing ever verified: a plain failure";
    EXPECT_EQ(health(id).verification_failures, 1u);

    pool.clock->advance(1s);
    verified({"owner", "r2"});
    record_verification_path_failure(m(), id, now());
    EXPECT_EQ(health(id).backoff_until, now() + 2s) << "begun when the latest verification happened";

    const auto later = pool.add({"owner", "r3"});
    record_verification_path_failure(m(), later, now() + 1ns);
    EXPECT_FALSE(health(later).backoff_until) << "begun after it";
    EXPECT_EQ(health(later).verification_failures, 1u);
}

TEST_F(Failures, ARepeatedReportWithinFiveSecondsCountsOnce) {
    const auto through = pool.add({"owner", "r1", "r2"});
    const auto healthy = verified({"owner", "r3"});
    EXPECT_EQ(report_unreachable_peer(m(), "r1", "r2"), 1u);
    EXPECT_TRUE(health(through).blamed_nodes.contains("r2"));
    EXPECT_EQ(health(through).failure_count, 1u);
    EXPECT_FALSE(health(healthy).backoff_until);

    pool.clock->advance(5s - 1ns);
    EXPECT_EQ(report_unreachable_peer(m(), "r1", "r2"), 0u);
    EXPECT_EQ(health(through).failure_count, 1u);
    EXPECT_EQ(report_unreachable_peer(m(), "r2", "r1"), 0u) << "another pair, no circuit through it";
    pool.clock->advance(1ns);
    EXPECT_EQ(report_unreachable_peer(m(), "r1", "r2"), 1u);
    EXPECT_EQ(health(through).failure_count, 2u);
}

TEST_F(Failures, AReportTouchingEveryHealthyCircuitFailsNoneAndAsksForReverification) {
    const auto a = verified({"owner", "r1", "r2"});
    const auto b = verified({"owner", "r1", "r2", "r3"});
    const auto backed_off = verified({"owner", "r3"});
    ASSERT_TRUE(record_circuit_failure(m(), backed_off, now(), std::nullopt));
    EXPECT_EQ(report_unreachable_peer(m(), "r1", "r2"), 0u);
    for (const auto& id : {a, b}) {
        EXPECT_FALSE(health(id).backoff_until);
        EXPECT_EQ(health(id).probe_state, ProbeState::reverify_wanted);
    }
}

TEST_F(Failures, ADepartedNodeFailsTheCircuitsThroughItAndIsBlamedElsewhere) {
    const auto a = pool.add({"owner", "r1", "r2"});
    const auto b = pool.add({"owner", "r3", "r1", "r2"});
    const auto first_only = pool.add({"owner", "r2"});
    EXPECT_EQ(fail_circuits_through_node(m(), "r2", "r1"), 1u);
    EXPECT_TRUE(health(a).backoff_until);
    EXPECT_FALSE(m().circuit_health.contains(b));
    EXPECT_EQ(fail_circuits_through_node(m(), "r2", std::nullopt), 2u);
    EXPECT_FALSE(m().circuit_health.contains(first_only)) << "a first relay is not passed through";

    EXPECT_FALSE(node_blamed_elsewhere(m(), "r2", "r9")) << "failed, but nobody blamed it";
    ASSERT_TRUE(record_circuit_failure(m(), b, now(), "r2"));
    EXPECT_TRUE(node_blamed_elsewhere(m(), "r2", "r1"));
    EXPECT_FALSE(node_blamed_elsewhere(m(), "r2", "r3")) << "circuits starting at the relay are skipped";
}

TEST_F(Failures, FreshnessNeedsASessionARecentAcknowledgementAndAVerificationUnder600s) {
    const auto id = verified({"owner", "r1"});
    EXPECT_FALSE(circuit_health_fresh(m(), id, now())) << "no acknowledgement yet";
    record_circuit_send(m(), id, "peer", now());
    record_circuit_acknowledgement(m(), id, "peer", now(), now(), false);
    EXPECT_TRUE(probe_circuit_health_state(m(), id, now()));
    EXPECT_TRUE(circuit_health_fresh(m(), id, now()));
    EXPECT_TRUE(probe_circuit_health_state(m(), id, now() + 30s));
    EXPECT_FALSE(probe_circuit_health_state(m(), id, now() + 30s + 1ns));

    pool.clock->advance(600s - 1ns);
    record_circuit_acknowledgement(m(), id, "peer", now(), now(), false);
    EXPECT_TRUE(circuit_health_fresh(m(), id, now()));
    pool.clock->advance(1ns);
    EXPECT_TRUE(probe_circuit_health_state(m(), id, now()));
    EXPECT_FALSE(circuit_health_fresh(m(), id, now()));

    invalidate_circuit_session(m(), id);
    EXPECT_FALSE(probe_circuit_health_state(m(), id, now()));
}

TEST_F(Failures, ASettledCircuitIsProbedOnlyWhenUrgentOrWhenAHoldEnds) {
    const auto id = verified({"owner", "r1"});
    EXPECT_TRUE(due().empty());
    pool.clock->advance(1h);
    EXPECT_TRUE(due().empty()) << "verified and nothing busy: never";
    EXPECT_EQ(next_health_deadline(m(), now(), filter), std::nullopt);

    ASSERT_TRUE(hold_target_on_circuit(m(), id, "peer", now()));
    EXPECT_EQ(next_health_deadline(m(), now(), filter), now() + 8s);
    pool.clock->advance(8s - 1ns);
    EXPECT_TRUE(due().empty());
    pool.clock->advance(1ns);
    const auto probes = circuit_table_query(m(), filter, 1h, now());
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].timeout, 10s) << "a settled circuit gets the set-up time-out";
    EXPECT_TRUE(due().empty()) << "marked probing";
    EXPECT_EQ(next_health_deadline(m(), now(), filter), now() + 10s);
}

TEST_F(Failures, UrgencyOfNewAndOfBusyCircuits) {
    const auto fresh = pool.add({"owner", "r1"});
    pool.clock->advance(59s);
    EXPECT_TRUE(due(60s).empty()) << "unverified and younger than the minimum age";
    pool.clock->advance(1s);
    EXPECT_EQ(due(60s), std::vector<CircuitId>{fresh});

    // Verified, without a session, towards a relay a busy target is at.
    pool.attach("peer", {"r2"});
    const auto busy = verified({"owner", "r2"});
    const auto idle = verified({"owner", "r3"});
    record_circuit_send(m(), idle, "peer", now());
    EXPECT_TRUE(due().empty()) << "its session is valid";
    invalidate_circuit_session(m(), busy);
    invalidate_circuit_session(m(), idle);
    EXPECT_EQ(due(), std::vector<CircuitId>{busy});
    pool.clock->advance(30s + 1ns);
    m().circuit_health.modify(busy, [](CircuitHealth& h) { h.probe_started_at.reset(); });
    EXPECT_TRUE(due().empty()) << "the send is no longer recent";
}

TEST_F(Failures, ReservedCircuitsAndThoseTheFilterRefusesAreNeitherProbedNorCounted) {
    const auto reserved = pool.add({"owner", "r1"});
    const auto elsewhere = pool.add({"owner", "r9"});
    for (const auto& id : {reserved, elsewhere})
        ASSERT_TRUE(request_circuit_reverification(m(), id, false));
    ASSERT_TRUE(reserve_circuit_verification(m(), reserved));
    EXPECT_TRUE(due().empty());
    EXPECT_EQ(next_health_deadline(m(), now(), filter), std::nullopt);
    EXPECT_TRUE(circuit_table_query(m(), HealthFilter{{"owner"}, {}}, 0s, now()).empty()) << "empty sets accept none";

    m().verification_reservations.remove(reserved);
    EXPECT_EQ(next_health_deadline(m(), now(), filter), now()) << "a wanted probe is due at once";
    EXPECT_EQ(due(), std::vector<CircuitId>{reserved});
}

TEST_F(Failures, TheDeadlineCountsAcknowledgementsBackOffsAndProbesInFlight) {
    const auto id = pool.add({"owner", "r1"});
    record_circuit_send(m(), id, "peer", now());
    EXPECT_EQ(next_health_deadline(m(), now(), filter), now() + 3s);
    ASSERT_TRUE(record_circuit_failure(m(), id, now(), std::nullopt));
    EXPECT_EQ(next_health_deadline(m(), now(), filter), now() + 2s) << "the back-off ends first";
    pool.clock->advance(2s);
    EXPECT_EQ(due(), std::vector<CircuitId>{id}) << "due once the back-off has passed";
    EXPECT_EQ(next_health_deadline(m(), now(), HealthFilter{}), std::nullopt);

    arm_health_deadline(m(), now() + 1s);
    EXPECT_EQ(m().armed_health_deadline.at, now() + 1s);
    arm_health_deadline(m(), std::nullopt);
    EXPECT_EQ(m().armed_health_deadline.at, std::nullopt);
}

TEST_F(Failures, EachWaiterWakesOnItsOwnNotifications) {
    const auto id = pool.add({"owner", "r1", "r2"});
    bool health = false;
    bool reverify = false;
    bool usability = false;
    const auto wait = [](platform::runtime::Task<void> waiter, bool& flag) -> platform::runtime::Task<void> {
        co_await std::move(waiter);
        flag = true;
    };
    auto h = pool.runtime.spawn(wait(health_waiter(m()), health));
    auto r = pool.runtime.spawn(wait(reverify_waiter(m()), reverify));
    auto u = pool.runtime.spawn(wait(usability_waiter(m()), usability));
    pool.runtime.run_until_idle();
    EXPECT_FALSE(health || reverify || usability);

    record_verification_failure(m(), id);
    pool.runtime.run_until_idle();
    EXPECT_TRUE(health);
    EXPECT_FALSE(reverify || usability);

    EXPECT_EQ(fail_circuits_through_node(m(), "r2", std::nullopt), 1u);
    pool.runtime.run_until_idle();
    EXPECT_TRUE(reverify && usability);
}

}  // namespace
}  // namespace korvane::relay::circuit
