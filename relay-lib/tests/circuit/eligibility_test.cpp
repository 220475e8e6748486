/*
 * Checks which circuits may carry traffic from a source to a target, and which reason is given
 * when one may not. The structural check looks at the record, its path, the target's relays and
 * the first relay's policy; the usability check adds owner verification and health. The lighter
 * pair check and the check by stored id are then compared with these. The fixture supplies one
 * usable circuit, and each test spoils it or adds others that lack a single requirement.
 */
#include "relay/circuit/eligibility.hpp"

#include <gtest/gtest.h>

#include "relay/circuit/health_probing.hpp"
#include "support/circuit_pool.hpp"

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using test_support::circuit_path;
using test_support::CircuitPool;
using V = RouteIneligibility;

// "owner" -> r1 -> rx, r1 with a difficulty policy, the owner verified;
// "peer" is attached to rx.
class EligibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.attach("peer", {"rx"});
        id = pool.add_usable({"owner", "r1", "rx"});
    }

    CircuitManager& m() { return *pool.manager; }

    CircuitPool pool;
    CircuitId id;
    // Passed by hand to the checks that take a relay list, so their verdict does not depend on the
    // graph.
    const std::vector<std::string> attachment{"rx"};
};

// Two rows carry two faults each to fix the order: the retired record also has a path that is too
// short, and the record of another owner also meets an empty relay list. In both, the earlier
// check has to answer.
TEST_F(EligibilityTest, ChecksRunInOrderAndTheFirstFailureAnswers) {
    struct Row {
        const char* name;
        void (*change)(CircuitRecord&);
        std::vector<std::string> attachment;
        V verdict;
    };
    const std::vector<std::string> rx{"rx"};
    const Row rows[] = {
        {"eligible", [](CircuitRecord&) {}, rx, V::Eligible},
        {"retired with one element",
         [](CircuitRecord& r) {
             r.retired = true;
             r.path.resize(1);
         },
         rx, V::Draining},
        {"one element", [](CircuitRecord& r) { r.path.resize(1); }, rx, V::MissingRelayHop},
        {"another owner", [](CircuitRecord& r) { r.path[0].identity = "someone"; }, {}, V::OwnerMismatch},
        {"empty attachment list", [](CircuitRecord&) {}, {}, V::TargetAttachmentMismatch},
        {"ends elsewhere", [](CircuitRecord&) {}, {"r1", "ry"}, V::TargetAttachmentMismatch},
        {"first relay without policy", [](CircuitRecord& r) { r.path[1].identity = "r9"; }, rx,
         V::MissingRelayDifficultyPolicy},
    };
    for (const Row& row : rows) {
        // Each row changes its own copy, so the stored circuit stays as SetUp made it and the rows
        // do not affect one another.
        CircuitRecord record = pool.record(id);
        row.change(record);
        EXPECT_EQ(check_circuit_eligibility(m(), record, "owner", row.attachment), row.verdict) << row.name;
    }
}

TEST_F(EligibilityTest, UsabilityAddsTheOwnerAndTheHealthRecord) {
    // Reads the record again on each call, so every verdict reflects the state at that moment.
    const auto usable = [&](std::string_view source, std::string_view target) {
        return check_circuit_usable(m(), pool.record(id), source, target, attachment);
    };
    EXPECT_EQ(usable("owner", "peer"), V::Eligible) << "no health record yet";
    pool.record(id).verified_targets->remove(std::string_view("owner"));
    EXPECT_EQ(usable("owner", "peer"), V::OwnerUnverified);
    pool.record(id).verified_targets->insert("owner");

    // The back-off ends at the current time and the clock then moves 10 s past it, yet the circuit
    // stays unusable: the check asks whether a back-off is set, not whether it has run out. Only
    // the reset below clears it.
    health_record_for(m(), id, [&](CircuitHealth& h) { h.backoff_until = pool.clock->now(); });
    pool.clock->advance(10s);
    EXPECT_EQ(usable("owner", "peer"), V::HealthUnusable) << "an expired back-off still counts";
    EXPECT_FALSE(circuit_serves_pair(m(), id, "owner", "peer"));
    health_record_for(m(), id, [&](CircuitHealth& h) { h.backoff_until.reset(); });

    // The hold concerns one target only: "peer" is refused while "other" may still use the same
    // circuit.
    ASSERT_TRUE(hold_target_on_circuit(m(), id, "peer", pool.clock->now()));
    EXPECT_EQ(usable("owner", "peer"), V::HealthUnusable);
    EXPECT_EQ(usable("owner", "other"), V::Eligible);
    EXPECT_FALSE(any_usable_circuit(m(), "owner", "peer"));
    // Needed only for the search over all circuits, which has to find the target's relays itself;
    // the calls above were handed the list.
    pool.attach("other", {"rx"});
    EXPECT_TRUE(any_usable_circuit(m(), "owner", "other"));
    EXPECT_FALSE(any_usable_circuit(m(), "someone", "other"));
}

TEST_F(EligibilityTest, ThePairCheckLooksOnlyAtLivenessOwnerAndHealth) {
    // Relay "r2" has no difficulty policy. The full check refuses the circuit for that, while the
    // pair check lets it through, since it asks neither for a policy nor for attachment.
    const auto unpoliced = pool.add({"owner", "r2", "rx"});
    pool.record(unpoliced).verified_targets->insert("owner");
    EXPECT_EQ(check_circuit_usable(m(), pool.record(unpoliced), "owner", "peer", attachment),
              V::MissingRelayDifficultyPolicy);
    EXPECT_TRUE(circuit_serves_pair(m(), unpoliced, "owner", "peer"));
    EXPECT_FALSE(circuit_serves_pair(m(), unpoliced, "someone", "peer"));
    EXPECT_FALSE(circuit_serves_pair(m(), "no such circuit", "owner", "peer"));
    m().circuits.modify(unpoliced, [](CircuitRecord& r) { r.retired = true; });
    EXPECT_FALSE(circuit_serves_pair(m(), unpoliced, "owner", "peer"));
}

// The stored-circuit check asks the route graph about the last relay alone;
// its answer must be the full check's against the target's relay list.
TEST_F(EligibilityTest, TheStoredCircuitCheckAgreesWithTheListedAttachment) {
    const std::string far(64, 'z');  // longer than a relay identity text
    const auto long_terminal = pool.add_usable({"owner", "r1", far});
    pool.attach("far-peer", {far});
    pool.attach("elsewhere", {"ry"});
    const auto unpoliced = pool.add({"owner", "r2", "rx"});
    pool.record(unpoliced).verified_targets->insert("owner");
    // Its first relay has a policy, and "peer2" is attached to its last relay, so the unverified
    // owner is the one thing missing.
    const auto unverified = pool.add({"owner", "r1", "rx", "rx2"});
    pool.attach("peer2", {"rx2"});
    const auto retired = pool.add_usable({"owner", "r1", "rx", "rx3"});
    pool.attach("peer3", {"rx3"});
    m().circuits.modify(retired, [](CircuitRecord& r) { r.retired = true; });

    struct Row {
        const char* name;
        CircuitId circuit;
        const char* source;
        std::string target;
        bool usable;
    };
    const Row rows[] = {
        {"usable", id, "owner", "peer", true},
        {"a terminal longer than a relay identity", long_terminal, "owner", "far-peer", true},
        {"the target is attached elsewhere", id, "owner", "elsewhere", false},
        {"the target is not in the graph", id, "owner", "nobody", false},
        {"another owner", id, "someone", "peer", false},
        {"the first relay has no policy", unpoliced, "owner", "peer", false},
        {"the owner is not verified", unverified, "owner", "peer2", false},
        {"retired", retired, "owner", "peer3", false},
        {"not stored", "no such circuit", "owner", "peer", false},
    };
    for (const Row& row : rows) {
        const auto listed = target_attachment_relays(m(), row.target);
        // Stays false when the circuit is not stored and the visitor never runs, which is the
        // answer the last row expects.
        bool full = false;
        m().circuits.visit(row.circuit, [&](const CircuitRecord& record) {
            full = check_circuit_usable(m(), record, row.source, row.target, listed) == V::Eligible;
        });
        // Checked before the function under test, so that a badly prepared circuit is reported as
        // a fixture problem and not as a disagreement between the two checks.
        EXPECT_EQ(full, row.usable) << row.name << ": the fixture";
        EXPECT_EQ(circuit_usable_for(m(), row.circuit, row.source, row.target), row.usable) << row.name;
        // Skips the circuit that is not stored and any path without a relay, whose last element
        // would be the owner. For the rest, asking about the last relay alone has to match a
        // search of the full list.
        if (const auto record = m().circuits.get(row.circuit); record && record->path.size() >= 2) {
            EXPECT_EQ(target_attached_to_relay(m(), row.target, record->path.back().identity),
                      std::ranges::find(listed, record->path.back().identity) != listed.end())
                << row.name;
        }
    }
    // The empty visitor changes nothing itself; the call is there for the health record to which
    // the hold is then added.
    health_record_for(m(), id, [](CircuitHealth&) {});
    ASSERT_TRUE(hold_target_on_circuit(m(), id, "peer", pool.clock->now()));
    EXPECT_FALSE(circuit_usable_for(m(), id, "owner", "peer")) << "the target is held away";
}

TEST(RouteIneligibility, TextIsTheVariantName) {
    EXPECT_EQ(to_string(V::TargetAttachmentMismatch), "TargetAttachmentMismatch");
    // Pins the numbers themselves, so renumbering the enumerators fails here even if every text
    // stays right. Eligible stands well apart from the reasons for refusal.
    EXPECT_EQ(static_cast<int>(V::HealthUnusable), 7);
    EXPECT_EQ(static_cast<int>(V::Eligible), 255);
}

}  // namespace
}  // namespace korvane::relay::circuit
