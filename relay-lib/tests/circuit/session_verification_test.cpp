// Circuit session verification against two linked relays in process, on a
// manual clock: the stored session set and its replacement by a
// re-verification, replies matched by their challenge, a round that times
// out, a verification dropped mid-round, a set-up time-out that leaves no
// session lifetime, and the checks that refuse before anything is sent.
#include "relay/circuit/session_verification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/task_turns.hpp"

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::logging::TestSink;

// Leaves every setting but the verification time-out at its default.
std::shared_ptr<const config::NetworkConfig> settings(std::uint64_t verify_timeout_secs) {
    auto config = std::make_shared<config::NetworkConfig>();
    config->routing.verify_timeout_secs = verify_timeout_secs;
    return config;
}

// A circuit of the owner through two relays in process, registered in a
// pool on a manual clock; the set-up sender loses every round unless told.
struct VerificationRig {
    // Eight seconds is the time-out that the timed-out round below waits for; a test may pass
    // another.
    explicit VerificationRig(std::uint64_t verify_timeout_secs = 8)
        : manager(new_circuit_manager(settings(verify_timeout_secs), clock, runtime.handle())) {
        // A failed registration becomes an empty id, which the next line reports.
        id = register_circuit(*manager, relays.records(2), RegistrationMode::planned).value_or("");
        EXPECT_FALSE(id.empty());
    }

    // The time-out is read back from the manager, so a job follows whatever setting the rig was
    // built with. The identity text passed as the target is the owner's own.
    CircuitVerificationJob job(bool is_reverify = false) const {
        return {id, sender, key, key->text(), circuit_setup_timeout(*manager), is_reverify};
    }
    // Rounds reach the relays and their answers the pool.
    void answer_rounds() {
        // Captures the rig itself, so the callback must not be called after the rig is gone.
        sender->on_send = [this](const std::vector<std::uint8_t>& round) { relays.answer(*manager, round); };
    }
    VerificationOutcome verify(bool is_reverify = false) {
        // `run_session_verification` is handed a reservation already made and gives it up when it
        // ends, which is why `verify` can be called twice on one rig.
        EXPECT_TRUE(reserve_circuit_verification(*manager, id));
        auto outcome = runtime.block_on(run_session_verification(manager, job(is_reverify)));
        EXPECT_TRUE(outcome);
        // Two results are nested: the outer one tells whether the task ran to its end, the inner
        // one how the verification went. A failure of the outer is turned into a failed outcome.
        return outcome ? std::move(*outcome) : VerificationOutcome(std::unexpected(outcome.error().message()));
    }
    std::uint32_t verification_failures() {
        // Stays zero if no health record is visited.
        std::uint32_t failures = 0;
        health_record_for(*manager, id, [&](CircuitHealth& health) { failures = health.verification_failures; });
        return failures;
    }

    // The order of these members matters: the manager is built from the clock and the runtime, and
    // the key from the relays' owner.
    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<CircuitManager> manager;
    test::InProcessRelays relays;
    std::shared_ptr<test::InProcessSetupSender> sender = std::make_shared<test::InProcessSetupSender>();
    std::shared_ptr<const crypto::IdentityKey> key = std::make_shared<crypto::IdentityKey>(relays.owner);
    CircuitId id;
};

// Counts the expiry times under which the circuit is listed. A replacement that forgot to take out
// the old deadline would give 2.
std::size_t deadline_entries(CircuitManager& manager, const CircuitId& id) {
    const std::lock_guard guard(manager.session_deadlines.lock);
    std::size_t found = 0;
    for (const auto& [expiry, circuits] : manager.session_deadlines.by_expiry)
        found += circuits.count(id);
    return found;
}

TEST(SessionVerification, StoresOneSessionPerRelayAndAReverificationReplacesTheSet) {
    VerificationRig rig;
    TestSink sink;
    bool first_round = true;
    rig.sender->on_send = [&](const std::vector<std::uint8_t>& round) {
        // Only the first round sent, the offer, takes time on the manual clock. The measured round
        // trip is therefore exactly 1 s and 500 µs, logged below as 1000500 microseconds.
        if (first_round) rig.clock->advance(1s + 500us);
        first_round = false;
        rig.relays.answer(*rig.manager, round);
    };
    const auto verified = rig.verify();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->offer_round_trip, 1s + 500us);
    const auto first = circuit_session_handle(*rig.manager, rig.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sessions.size(), 2u);
    EXPECT_TRUE(circuit_reaches_target(*rig.manager, rig.id, rig.key->text()));
    EXPECT_EQ(deadline_entries(*rig.manager, rig.id), 1u);
    EXPECT_FALSE(rig.manager->verification_reservations.contains(rig.id));
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
    ASSERT_EQ(sink.count(kSessionVerificationLogTarget, "circuit verification completed"), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != "circuit verification completed") continue;
        EXPECT_EQ(event.field("circuit_id"), rig.id);
        EXPECT_EQ(event.field("is_reverify"), "false");
        EXPECT_EQ(event.field("offer_round_trip_us"), "1000500");
        EXPECT_TRUE(event.field("total_us"));
    }

    // Replaces the callback that advanced the clock, so the re-verification's rounds are answered
    // at once.
    rig.answer_rounds();
    const auto again = rig.verify(true);
    ASSERT_TRUE(again) << again.error();
    const auto second = circuit_session_handle(*rig.manager, rig.id);
    ASSERT_TRUE(second);
    // The handles are compared by address: the re-verification made a new set and did not alter
    // the first. `first` is kept so that the old set can still be read.
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->active.load()) << "the replaced set reads as ended";
    // Still one deadline, so the replaced set's own was taken out.
    EXPECT_EQ(deadline_entries(*rig.manager, rig.id), 1u);
    // One offer round for each of the two verifications.
    EXPECT_EQ(rig.relays.second.ended_rounds(session::CircuitSetupPhase::Offer), 2u);
}

TEST(SessionVerification, RepliesAreMatchedByTheirChallengeNotByTheirPlace) {
    struct Row {
        const char* name;
        std::function<void(std::vector<session::HopSetupReceipt>&)> rewrite;
        // Empty where the verification should succeed in spite of the rewriting.
        std::optional<std::string> error;
    };
    // Reversing keeps both challenges and changes just their places. Copying the first receipt
    // over the second keeps the number of receipts at two but leaves one challenge unanswered, so
    // a check of the count alone would not notice it.
    const std::vector<Row> rows{
        {"in reverse order", [](auto& receipts) { std::reverse(receipts.begin(), receipts.end()); }, std::nullopt},
        {"one twice in place of another", [](auto& receipts) { receipts[1] = receipts[0]; },
         "Circuit challenge is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VerificationRig rig;
        TestSink sink;
        // The offer round's receipts reach the waiting round rewritten, past
        // the answer's reader (which refuses a repeated id on the wire).
        rig.sender->on_send = [&](const std::vector<std::uint8_t>& round) {
            for (const auto& answer : rig.relays.deliver(round)) {
                const auto view = wire::read_envelope_view(answer);
                const auto block = wire::parse_block_view(view->data);
                // The request inside the routed block tells which phase the round belongs to and
                // the challenge it is waiting under.
                const auto request = session::read_circuit_verification_request(block->data());
                // Later phases take the ordinary way in, so the rewritten offer is the one thing
                // that differs from a normal run.
                if (request->setup_phase != session::CircuitSetupPhase::Offer) {
                    EXPECT_TRUE(test::hand_setup_answer(*rig.manager, answer).value_or(false));
                    continue;
                }
                auto response = session::read_circuit_verification_response(*view->circuit_proof);
                // A fatal assertion here leaves the callback, not the test; the round would then
                // go unanswered.
                ASSERT_TRUE(response && response->receipts.size() == 2);
                row.rewrite(response->receipts);
                // Does by hand what the answer's reader would do: takes the waiting round out by
                // its challenge, then wakes it with the receipts.
                auto pending = rig.manager->pending_setup_responses.remove(request->challenge);
                ASSERT_TRUE(pending);
                (void)std::move(pending->waiter).send(std::move(response->receipts));
            }
        };
        const auto outcome = rig.verify();
        if (!row.error) {
            EXPECT_TRUE(outcome) << outcome.error();
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), *row.error);
        ASSERT_EQ(sink.count(kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
        // The relays did answer, so the path is not blamed, although the circuit's verification
        // failure is still counted.
        EXPECT_EQ(sink.events().back().field("path_failure"), "false");
        EXPECT_EQ(rig.verification_failures(), 1u);
    }
}

TEST(SessionVerification, ARoundThatTimesOutNamesThePathByPrefixesAndCountsAsAPathFailure) {
    VerificationRig rig;
    TestSink sink;
    // The rig is a parameter and not a capture: the coroutine's frame keeps its parameters, while
    // captures live in the lambda object.
    auto outcome = rig.runtime.block_on([](VerificationRig& rig) -> rt::Task<VerificationOutcome> {
        EXPECT_TRUE(reserve_circuit_verification(*rig.manager, rig.id));
        auto verification = rt::spawn(run_session_verification(rig.manager, rig.job()));
        // The clock may move only once the round is asleep on its time-out. Advanced earlier, the
        // time-out would start from the later reading, and nothing would move the clock again to
        // end it.
        EXPECT_TRUE(co_await test::settle_within([&] { return rig.clock->sleepers() > 0; }));
        rig.clock->advance(8s);
        auto joined = co_await verification.join();
        co_return joined ? std::move(*joined) : VerificationOutcome(std::unexpected(joined.error().message()));
    }(rig));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    const auto path = rig.relays.path(2);
    // A circuit of two relays has three path elements, and the message shows the first eight
    // characters of each.
    const std::string label = path[0].substr(0, 8) + "->" + path[1].substr(0, 8) + "->" + path[2].substr(0, 8);
    EXPECT_EQ(outcome->error(), "Circuit setup response timed out on path " + label);
    ASSERT_EQ(sink.count(kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
    const auto event = sink.events().back();
    EXPECT_EQ(event.field("path_failure"), "true");
    EXPECT_EQ(event.field("is_reverify"), "false");
    EXPECT_EQ(event.field("error"), outcome->error());
    EXPECT_EQ(rig.verification_failures(), 1u) << "no circuit verified since: a plain verification failure";
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
    EXPECT_FALSE(rig.manager->verification_reservations.contains(rig.id));
}

TEST(SessionVerification, ADroppedVerificationLeavesNoPendingRoundNorReservationAndLogsNothing) {
    VerificationRig rig;
    TestSink sink;
    const auto woken = rig.runtime.block_on([](VerificationRig& rig) -> rt::Task<bool> {
        VerifyingIdentity identity{rig.key, rig.sender};
        // No reservation is made by the test here: this entry point makes its own, as the check
        // below shows.
        auto verification = rt::spawn(verify_circuit_session(rig.manager, identity, rig.id));
        // A sleeper means the round has been sent and is waiting, so the abort lands in the middle
        // of it.
        EXPECT_TRUE(co_await test::settle_within([&] { return rig.clock->sleepers() > 0; }));
        EXPECT_EQ(rig.manager->pending_setup_responses.size(), 1u);
        EXPECT_TRUE(rig.manager->verification_reservations.contains(rig.id));
        // Subscribed before the abort, so that the change announced while the task is torn down is
        // not missed.
        const auto change = circuit_change_subscription(*rig.manager);
        verification.abort();
        const auto joined = co_await verification.join();
        EXPECT_FALSE(joined);
        auto wait = change.wait();
        // The change must already have been announced, because a time-out of zero gives it no
        // further time and the manual clock does not move. True means the wait ended before the
        // time-out.
        co_return static_cast<bool>(co_await rt::timeout(*rig.clock, rt::Duration::zero(), std::move(wait)));
    }(rig));
    ASSERT_TRUE(woken);
    EXPECT_TRUE(*woken) << "waiters for the circuit were woken";
    EXPECT_EQ(rig.sender->rounds().size(), 1u);
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
    EXPECT_FALSE(rig.manager->verification_reservations.contains(rig.id));
    // A verification that was dropped says nothing about the circuit, so its health is left alone.
    EXPECT_EQ(rig.verification_failures(), 0u);
    for (const auto& event : sink.events())
        EXPECT_NE(event.target, kSessionVerificationLogTarget) << event.message;
}

TEST(SessionVerification, ATwoHourSetupTimeoutLeavesNoSessionLifetimeAtTheFirstHop) {
    // 7,200 seconds, the two hours of the test's name, set as the verification time-out.
    VerificationRig rig(7200);
    rig.answer_rounds();
    const auto outcome = rig.verify();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Circuit setup exceeded session lifetime");
    // The offer is sent and answered before the lifetime is found to be used up, so the refusal
    // comes after one round and not before the first.
    EXPECT_EQ(rig.sender->rounds().size(), 1u) << "the offer round only";
    EXPECT_FALSE(circuit_has_session(*rig.manager, rig.id));
}

TEST(SessionVerification, ChecksBeforeTheFirstRoundRefuseWithoutSending) {
    struct Row {
        const char* name;
        // Runs before the reservation and may change the job, the pool or both.
        std::function<void(VerificationRig&, CircuitVerificationJob&)> arrange;
        std::string error;
    };
    const std::vector<Row> rows{
        {"eight path elements",
         [](VerificationRig& rig, CircuitVerificationJob& job) {
             // Widens the allowed range to seven hops, so that registration accepts the long
             // circuit and the refusal comes from the verification.
             set_hop_range(*rig.manager, 1, 7);
             std::vector<dht::NodeRecord> path = rig.relays.records(1);
             // One real relay and six made-up ones are seven hops, and with the owner's own
             // element that makes eight. The made-up ones need not answer, as nothing is sent.
             for (std::uint8_t n = 0; n < 6; ++n) {
                 path.push_back(dht::new_node_record(crypto::testing::seeded_identity(170 + n).text(), "127.0.0.1",
                                                     9100 + n, dht::relay_node_type));
             }
             job.circuit_id = register_circuit(*rig.manager, path, RegistrationMode::planned).value_or("");
         },
         "Invalid setup recipient count"},
        {"a key of another identity",
         [](VerificationRig&, CircuitVerificationJob& job) {
             // Just the signing key changes; the circuit and the job's target still belong to the
             // rig's owner.
             job.local_key = std::make_shared<crypto::IdentityKey>(crypto::testing::seeded_identity(99));
         },
         "Circuit setup owner does not match local identity"},
        {"a removed circuit",
         [](VerificationRig& rig, CircuitVerificationJob&) { (void)remove_circuit(*rig.manager, rig.id); },
         "Circuit revision is unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VerificationRig rig;
        TestSink sink;
        auto job = rig.job();
        row.arrange(rig, job);
        // The first row registers a circuit of its own. If that failed, its id would be empty and
        // the row would be testing something else.
        ASSERT_FALSE(job.circuit_id.empty());
        // Made after `arrange`, so that it covers the id the job ends up with. It is granted even
        // for the circuit just removed, which leaves the refusal to the verification.
        ASSERT_TRUE(reserve_circuit_verification(*rig.manager, job.circuit_id));
        const auto outcome = rig.runtime.block_on(run_session_verification(rig.manager, job));
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), row.error);
        EXPECT_TRUE(rig.sender->rounds().empty());
        // A refusal before the first round must give up the reservation too, or the circuit could
        // not be verified again.
        EXPECT_FALSE(rig.manager->verification_reservations.contains(job.circuit_id));
        ASSERT_EQ(sink.count(kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
        EXPECT_EQ(sink.events().back().field("path_failure"), "false");
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
