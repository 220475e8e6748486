// One circuit set-up round against two linked relays in process, on a
// manual clock: the out-and-back route and the path's label, an answer that
// is there before the wait (with a zero time-out) and the whole
// milliseconds of its event, a round that times out and then refuses its
// late answer, a round whose challenge another round took, and the rounds
// that end before they wait.
#include "relay/circuit/circuit_setup_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/path_label.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/task_turns.hpp"

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::logging::TestSink;
using RoundResult = std::expected<SetupRoundOutcome, std::string>;

// A path of n identities gives a route of 2n - 1, since the terminal is visited once at the turn:
// four become seven. In the label, shorter identities stay whole and an empty path gives an empty
// text.
TEST(CircuitSetupRoute, GoesOutAndBackAndItsPathReadsAsEightCharacterPrefixes) {
    using Path = std::vector<std::string>;
    EXPECT_EQ(probe_route(Path{"S", "T"}), (Path{"S", "T", "S"}));
    EXPECT_EQ(probe_route(Path{"S", "R1", "R2", "T"}), (Path{"S", "R1", "R2", "T", "R2", "R1", "S"}));

    EXPECT_EQ(format_circuit_path(Path{"abcdefghijk", "xyz"}), "abcdefgh->xyz");
    EXPECT_EQ(format_circuit_path(Path{"abcdefgh", "12345678", "x"}), "abcdefgh->12345678->x");
    EXPECT_EQ(format_circuit_path(Path{}), "");
    // The limit of eight counts bytes: each of these five characters takes two, ten in all, so
    // four of them remain.
    EXPECT_EQ(format_circuit_path(Path{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")
        << "a character is never split";
}

// Everything one round needs, built fresh for each case. Members are initialised in declaration
// order, so the runtime and clock must stand before the manager that is built from them, and the
// manager before the registration.
struct ExchangeRig {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<CircuitManager> manager =
        new_circuit_manager(std::make_shared<config::NetworkConfig>(), clock, runtime.handle());
    test::InProcessRelays relays;
    std::shared_ptr<test::InProcessSetupSender> sender = std::make_shared<test::InProcessSetupSender>();
    std::shared_ptr<VerificationRegistration> registration =
        std::make_shared<VerificationRegistration>(*manager, "circuit-x");
};

// Takes its arguments by value because it may be spawned as a task of its own: the coroutine frame
// then keeps alive everything that the round, which is given plain references, uses while it
// waits.
rt::Task<RoundResult> run_round(std::shared_ptr<CircuitManager> manager,
                                std::shared_ptr<test::InProcessSetupSender> sender, crypto::IdentityKey identity,
                                std::vector<std::string> path, std::shared_ptr<VerificationRegistration> registration,
                                rt::Duration timeout) {
    // The circuit id has to match the one the rig registered. The 1 is the phase, which the
    // completion event shows again.
    auto round =
        send_circuit_setup_batch(timeout, {}, 1, *manager, "circuit-x", *sender, identity, path, *registration);
    co_return co_await std::move(round);
}

TEST(CircuitSetupExchange, AnAnswerThereBeforeTheWaitIsTakenWithoutTimeAndItsEventShowsWholeMilliseconds) {
    ExchangeRig rig;
    TestSink sink;
    const auto path = rig.relays.path(2);
    std::size_t taken = 0;
    // Runs inside the send, before the round begins to wait. It moves the clock by 1999.9 ms and
    // delivers the answer at once, which is why the zero time-out below is enough.
    rig.sender->on_send = [&](const std::vector<std::uint8_t>& round) {
        rig.clock->advance(1999ms + 900us);
        taken += rig.relays.answer(*rig.manager, round);
    };
    auto outcome = rig.runtime.block_on(
        run_round(rig.manager, rig.sender, rig.relays.owner, path, rig.registration, rt::Duration::zero()));
    // Two layers of result: the outer one says whether the runtime ran the task to its end, the
    // inner one whether the round itself succeeded.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_EQ(taken, 1u);
    EXPECT_TRUE((*outcome)->responses.empty()) << "no hop asked anything";
    EXPECT_EQ((*outcome)->round_trip_time, 1999ms + 900us);
    const auto rounds = rig.sender->rounds();
    ASSERT_EQ(rounds.size(), 1u);
    const auto sent = wire::read_envelope_view(rounds[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->cmd, kCircuitVerificationCommand);
    // The digest covers only the envelope's data, not the whole encoded round.
    EXPECT_EQ((*outcome)->block_digest, crypto::blake3_hash(sent->data));
    EXPECT_EQ(rig.sender->relays(), std::vector<std::string>{path[1]});
    // The route is owner, first, second, first, owner: the first relay handles the round twice,
    // the second only once, at the turn.
    EXPECT_EQ(rig.relays.first.routed_blocks(), 2u) << "out to the second relay and back";
    EXPECT_EQ(rig.relays.second.routed_blocks(), 1u);
    // A finished round cleans up on both sides: the registration no longer names a pending
    // request, and the manager holds no entry for one.
    EXPECT_FALSE(rig.registration->pending_request);
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);

    ASSERT_EQ(sink.count(kSessionVerificationLogTarget, "circuit setup phase completed"), 1u);
    const auto event = sink.events().back();
    EXPECT_EQ(event.field("circuit_id"), "circuit-x");
    EXPECT_EQ(event.field("phase"), "1");
    EXPECT_EQ(event.field("path"), format_circuit_path(path));
    EXPECT_EQ(event.field("proof_ms"), "0");
    // The measured 1999.9 ms is cut to whole milliseconds, not rounded to 2000, while the outcome
    // above keeps the exact value.
    EXPECT_EQ(event.field("round_trip_ms"), "1999");
}

TEST(CircuitSetupExchange, ARoundThatTimesOutIsWithdrawnAndItsLateAnswerRefused) {
    ExchangeRig rig;
    const auto path = rig.relays.path(2);
    auto outcome = rig.runtime.block_on([](ExchangeRig& rig, std::vector<std::string> path) -> rt::Task<RoundResult> {
        auto round = rt::spawn(run_round(rig.manager, rig.sender, rig.relays.owner, path, rig.registration, 8s));
        // The clock may only move once the round has been sent and is asleep on it. If it moved
        // earlier, the round would begin its eight seconds after the step, and nothing would
        // advance the clock again to end them.
        const bool waiting =
            co_await test::settle_within([&] { return !rig.sender->rounds().empty() && rig.clock->sleepers() > 0; });
        EXPECT_TRUE(waiting);
        EXPECT_EQ(rig.manager->pending_setup_responses.size(), 1u);
        rig.clock->advance(8s);
        auto joined = co_await round.join();
        // A task that failed to finish is turned into an ordinary round error, so it shows up as a
        // wrong text in the comparison below.
        co_return joined ? std::move(*joined) : RoundResult(std::unexpected(joined.error().message()));
    }(rig, path));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // The label is spelled out by hand here, so that the text is not checked against the same
    // formatter that may have produced it.
    EXPECT_EQ(outcome->error(), "Circuit setup response timed out on path " + path[0].substr(0, 8) + "->" +
                                    path[1].substr(0, 8) + "->" + path[2].substr(0, 8));
    // A time-out marks the path as failed, unlike the rounds in the last test, which end before
    // waiting and leave this flag unset.
    EXPECT_TRUE(rig.registration->path_failure);
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u) << "the round withdrew its entry";
    // Replays the very round that was sent. The relays still answer it, but with the entry
    // withdrawn no waiter accepts the answer, so the count is 0.
    EXPECT_EQ(rig.relays.answer(*rig.manager, rig.sender->rounds().at(0)), 0u) << "the late answer finds nothing";
}

TEST(CircuitSetupExchange, ARoundWhoseChallengeAnotherRoundTookEndsClosedAndLeavesTheOtherEntry) {
    ExchangeRig rig;
    const auto path = rig.relays.path(1);
    // A round number of its own, drawn before the tested round draws one, so that two entries
    // under the same challenge can be told apart.
    const std::uint64_t other = next_setup_round();
    auto outcome = rig.runtime.block_on([](ExchangeRig& rig, std::vector<std::string> path,
                                           std::uint64_t other) -> rt::Task<RoundResult> {
        auto round = rt::spawn(run_round(rig.manager, rig.sender, rig.relays.owner, path, rig.registration, 8s));
        const bool waiting = co_await test::settle_within([&] { return rig.clock->sleepers() > 0; });
        EXPECT_TRUE(waiting);
        auto [waiter, unused] = rt::oneshot::channel<std::vector<SetupResponse>>();
        PendingSetupResponse taken{path.back(), session::CircuitSetupPhase::Offer, {}, std::move(waiter), other};
        // Stored under the key the running round is waiting on, this replaces that round's entry
        // and drops its waiter with it. The round then sees its channel close.
        EXPECT_TRUE(rig.manager->pending_setup_responses.insert(*rig.registration->pending_request, std::move(taken)));
        // The clock is never advanced, so the round can end only through the closed channel and
        // not by its time-out.
        auto joined = co_await round.join();
        co_return joined ? std::move(*joined) : RoundResult(std::unexpected(joined.error().message()));
    }(rig, path, other));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), "Circuit setup response closed before authentication");
    ASSERT_TRUE(rig.registration->pending_request);
    // Stays 0 if the visit finds no entry, which makes a wrongly withdrawn entry show up in the
    // comparison.
    std::uint64_t kept = 0;
    rig.manager->pending_setup_responses.visit(*rig.registration->pending_request,
                                               [&](const PendingSetupResponse& entry) { kept = entry.round; });
    // On its way out the round withdraws an entry only if it carries its own round number;
    // matching the challenge alone would have removed the other round's entry.
    EXPECT_EQ(kept, other);
    rig.registration->release();
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 1u) << "the release leaves another round's entry too";
}

TEST(CircuitSetupExchange, RoundsThatEndBeforeTheirWaitSayWhy) {
    struct Row {
        const char* name;
        std::size_t relays;  // 0: an empty path
        std::optional<std::string> send_failure;
        std::string error;
        // How many rounds reached the sender. A send that fails still counts, so the last row
        // expects 1, while the first two are refused before anything is sent.
        std::size_t sent;
    };
    for (const Row& row : {Row{"empty path", 0, std::nullopt, "Missing probe endpoint", 0},
                           Row{"owner alone", 99, std::nullopt, "Invalid setup recipient count", 0},
                           Row{"send fails", 1, "Not connected", "Not connected", 1}}) {
        SCOPED_TRACE(row.name);
        ExchangeRig rig;
        rig.sender->failure = row.send_failure;
        std::vector<std::string> path;
        // 99 is a marker for a path holding just the owner, not a number of relays.
        if (row.relays == 99) path = {rig.relays.owner.text()};
        if (row.relays == 1) path = rig.relays.path(1);
        // Nobody advances the clock during the eight seconds allowed, so coming back at all shows
        // that the round did not wait.
        auto outcome =
            rig.runtime.block_on(run_round(rig.manager, rig.sender, rig.relays.owner, path, rig.registration, 8s));
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), row.error);
        EXPECT_EQ(rig.sender->rounds().size(), row.sent);
        // Not even a failed send is blamed on the path; in these tests only a time-out is.
        EXPECT_FALSE(rig.registration->path_failure);
        EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
