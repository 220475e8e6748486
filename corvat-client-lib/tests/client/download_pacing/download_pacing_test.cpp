// Download pacing on a manual clock, one row per behaviour: admission with
// and without a policy, the full first bucket, the admission limit, waits
// that debit nothing, rate and quantum minimised apart, policy changes and
// their log lines, the deadline queue's bound, its head and hand-over, a
// zero rate that holds, and the largest rate in 128-bit credit.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "platform/logging/test_sink.hpp"

namespace korvane::corvat::client {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace logging = platform::logging;

using Kind = DownloadAdmission::Kind;
using WaitOutcome = std::expected<DownloadWait, DownloadPacingError>;

// The rows expect a request of this size to be admitted and one byte more to be refused, with or
// without a policy. It is also the cap of the bucket at fast rates.
constexpr std::uint64_t kLargestPayload = 1'049'088;
constexpr std::string_view kPolicyChanged = "Effective bandwidth policy changed";

// Credit is counted in billionths of a byte, so bytes per second times elapsed nanoseconds needs
// no division: 1000 bytes per second over 1 ms is 1000 * 1,000,000 units, exactly one byte.
constexpr PacingUnits units(std::uint64_t bytes) {
    return PacingUnits{bytes} * 1'000'000'000;
}

// One pacing object on a manual clock, with a sink for its log lines. Time moves only when a row
// advances the clock. The clock must be declared before the pacing that is built from it.
struct Paced {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<DownloadPacing> pacing = new_download_pacing(clock);
    logging::TestSink log;

    void set(std::uint64_t source, std::optional<PacerPolicy> policy) {
        apply_download_bandwidth_policy(*pacing, source, policy);
    }
    DownloadAdmission admit(std::uint64_t bytes) {
        // A refusal fails the test but still yields a default admission, so the row runs on. Rows
        // that expect a refusal call try_admit_download themselves.
        const auto admission = try_admit_download(*pacing, bytes);
        EXPECT_TRUE(admission) << admission.error();
        return admission.value_or(DownloadAdmission{});
    }
    // The instant is absolute: 500 ms from the start and 1 ms from 499 ms later are the same one.
    DownloadAdmission wait_until(rt::Duration in) const { return {Kind::WaitUntil, clock->now() + in}; }
    std::size_t policy_lines() const { return log.count(kThroughputDiagnosticsTarget, kPolicyChanged); }
    PacingDeadlineQueue::View queue() const { return pacing->deadline_queue().view(); }

    // The deadline is computed at the call, not when the task first runs. Registration in the
    // queue happens inside the task, so rows settle on the queue before they rely on it.
    rt::JoinHandle<WaitOutcome> waiter(std::uint64_t bytes, rt::Duration deadline_in) {
        return rt::spawn(await_download_admission(pacing, bytes, clock->now() + deadline_in));
    }
    // The body is a lambda coroutine whose captures live in the closure, not in the coroutine
    // frame; holding it by value here keeps them alive until block_on returns. Bodies use EXPECT
    // rather than ASSERT, whose plain return is not allowed in a coroutine.
    void run(std::function<rt::Task<void>()> body) {
        const auto done = runtime.block_on(body());
        ASSERT_TRUE(done) << done.error();
    }
};

// Lets the other tasks run until `condition` holds (a bounded number of turns).
rt::Task<bool> settle(std::function<bool()> condition) {
    // The clock stands still meanwhile, so a false result means that the condition was not reached
    // at the present instant within these turns.
    for (int turn = 0; turn < 10'000; ++turn) {
        if (condition()) co_return true;
        co_await rt::yield_now();
    }
    co_return condition();
}

// The waiter's outcome once it has one; a waiter still waiting fails the
// test and is aborted rather than awaited.
rt::Task<WaitOutcome> outcome(rt::JoinHandle<WaitOutcome>& handle) {
    const bool finished = co_await settle([&] { return handle.is_finished(); });
    if (!finished) {
        ADD_FAILURE() << "the waiter is still waiting";
        // Without the abort, the join below could wait forever, since nobody would advance the
        // clock.
        handle.abort();
    }
    auto joined = co_await handle.join();
    if (!joined) {
        ADD_FAILURE() << "the waiter ended without an outcome: " << joined.error();
        co_return std::unexpected(DownloadPacingError::StateUnavailable);
    }
    co_return *joined;
}

struct PacingRow {
    const char* name;
    std::function<void(Paced&)> check;
};

// Found by GoogleTest through argument lookup; failures then show the row's name instead of its
// raw bytes.
void PrintTo(const PacingRow& row, std::ostream* out) {
    *out << row.name;
}

class DownloadPacingRows : public ::testing::TestWithParam<PacingRow> {};

// Each row gets a fresh fixture, so credit, revisions and registration numbers start anew.
TEST_P(DownloadPacingRows, HoldReceiptsToTheMostRestrictiveAssignment) {
    Paced paced;
    GetParam().check(paced);
}

const PacingRow kRows[] = {
    {"NoSourceAdmitsEverythingAndConsumesNothing",
     [](Paced& p) {
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Unpaced});
         EXPECT_EQ(p.admit(1), DownloadAdmission{Kind::Unpaced});
         EXPECT_EQ(p.pacing->view().credit, 0u);
         EXPECT_EQ(p.policy_lines(), 0u);
     }},
    {"TheFirstPolicyStartsWithAFullBucket",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         EXPECT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         // The first bucket held one second of the rate, 1000 bytes, and is now empty; one byte at
         // 1000 per second takes 1 ms.
         EXPECT_EQ(p.admit(1), p.wait_until(1ms));
         // A fast rate fills to the largest payload, not to one second of it.
         p.set(1, std::nullopt);
         // The source was removed first because only the start of pacing fills the bucket; a
         // change from one rate to another keeps the credit that is left.
         p.set(1, PacerPolicy{10'000'000, 8192});
         EXPECT_EQ(p.pacing->view().credit, units(kLargestPayload));
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Granted});
     }},
    {"TheLargestPayloadIsTheAdmissionLimit",
     [](Paced& p) {
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Unpaced});
         const auto unpaced = try_admit_download(*p.pacing, kLargestPayload + 1);
         ASSERT_FALSE(unpaced);
         EXPECT_EQ(to_string(unpaced.error()), "received packet exceeds its admission limit");
         p.set(1, PacerPolicy{2'000'000, 8192});
         EXPECT_EQ(try_admit_download(*p.pacing, kLargestPayload + 1).error(), DownloadPacingError::PacketTooLarge);
         // One second of this rate would be 2,000,000 bytes, so the full bucket stands at the
         // payload cap.
         EXPECT_EQ(p.pacing->view().credit, units(kLargestPayload)) << "a refused request debits nothing";
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Granted});
     }},
    {"AShortRequestIsToldWhenItsCreditIsDueAndDebitsNothing",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         EXPECT_EQ(p.admit(500), p.wait_until(500ms));
         // Asking again gives the same instant: the first short request neither took credit nor
         // reserved any.
         EXPECT_EQ(p.admit(500), p.wait_until(500ms));
         EXPECT_EQ(p.pacing->view().credit, 0u);
         p.clock->advance(499ms);
         // 499 bytes have accrued by now, and the missing one takes another millisecond.
         EXPECT_EQ(p.admit(500), p.wait_until(1ms));
         p.clock->advance(1ms);
         EXPECT_EQ(p.admit(500), DownloadAdmission{Kind::Granted});
     }},
    {"ARequestBeyondOneSecondOfTheRateIsStillAdmissible",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         // Five times the first bucket. Credit has to build up beyond one second of the rate for
         // such a request, or it would never be granted.
         EXPECT_EQ(p.admit(5000), p.wait_until(5s));
         p.clock->advance(5s);
         EXPECT_EQ(p.admit(5000), DownloadAdmission{Kind::Granted});
     }},
    {"RateAndQuantumAreMinimisedApart",
     [](Paced& p) {
         p.set(1, PacerPolicy{100'000, 8192});
         p.set(2, PacerPolicy{50'000, 16'384});
         // The rate comes from source 2 and the quantum from source 1, so the effective pair
         // matches neither source's own policy.
         EXPECT_EQ(p.pacing->view().effective, (EffectivePacingPolicy{true, 50'000, 8192}));
         EXPECT_EQ(p.pacing->view().credit, units(50'000)) << "the credit is lowered to the new cap";
         ASSERT_EQ(p.admit(20'000), DownloadAdmission{Kind::Granted});
         p.set(2, std::nullopt);
         EXPECT_EQ(p.pacing->view().effective, (EffectivePacingPolicy{true, 100'000, 8192}));
         // 50,000 less the 20,000 admitted. The higher rate raises the cap but adds no credit by
         // itself.
         EXPECT_EQ(p.pacing->view().credit, units(30'000)) << "the credit is kept";
         EXPECT_EQ(p.policy_lines(), 3u);
     }},
    {"TheSamePolicyTwiceChangesNothingAndLogsNothing",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         p.set(1, PacerPolicy{1000, 8192});
         // A looser second source leaves both minima where they are.
         p.set(2, PacerPolicy{5000, 16'384});
         p.set(3, std::nullopt);
         // Only the first of the four calls changed the effective policy; source 3 had nothing to
         // remove.
         EXPECT_EQ(p.pacing->view().policy_revision, 1u);
         EXPECT_EQ(p.policy_lines(), 1u);
         const auto events = p.log.events();
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0].level, logging::Level::info);
         EXPECT_EQ(events[0].field("direction"), "download");
         EXPECT_EQ(events[0].field("budget_id"), p.pacing->budget_id());
         EXPECT_EQ(p.pacing->budget_id().size(), 36u);
         EXPECT_EQ(events[0].field("policy_revision"), "1");
         EXPECT_EQ(events[0].field("effective_bytes_per_second"), "1000");
         EXPECT_EQ(events[0].field("work_quantum_bytes"), "8192");
     }},
    {"RemovingTheLastSourceEndsPacingAndEmptiesTheCredit",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         p.set(1, std::nullopt);
         EXPECT_EQ(p.pacing->view().credit, 0u);
         EXPECT_EQ(p.pacing->view().effective, EffectivePacingPolicy{});
         EXPECT_EQ(p.admit(1000), DownloadAdmission{Kind::Unpaced});
         const auto events = p.log.events();
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(events[1].field("policy_revision"), "2");
         // The rate field is absent rather than "0", because a zero rate is a policy that holds
         // every request, not the end of pacing.
         EXPECT_EQ(events[1].field("effective_bytes_per_second"), std::nullopt);
         EXPECT_EQ(events[1].field("work_quantum_bytes"), "0");
     }},
    {"TheSixtyFifthWaiterIsRefused",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         p.run([&]() -> rt::Task<void> {
             std::vector<rt::JoinHandle<WaitOutcome>> waiting;
             // The bucket is empty and the clock stands still, so no waiter can be served and all
             // 64 stay registered.
             for (int i = 0; i < 64; ++i)
                 waiting.push_back(p.waiter(100, 60s));
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 64; }));
             const auto refused = co_await await_download_admission(p.pacing, 100, p.clock->now() + 60s);
             EXPECT_EQ(refused, WaitOutcome(std::unexpected(DownloadPacingError::CapacityExhausted)));
             EXPECT_EQ(to_string(DownloadPacingError::CapacityExhausted), "pacing deadline capacity is exhausted");
             // All are aborted and then joined, so that each task has ended before the queue is
             // counted.
             for (auto& handle : waiting)
                 handle.abort();
             for (auto& handle : waiting)
                 (void)co_await handle.join();
             EXPECT_EQ(p.queue().waiters, 0u) << "an abandoned wait leaves no registration behind";
             EXPECT_EQ(p.queue().head, std::nullopt);
         });
     }},
    {"WaitersBehindTheHeadAreServedInTurn",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         p.run([&]() -> rt::Task<void> {
             auto first = p.waiter(500, 60s);
             auto second = p.waiter(500, 60s);
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 2; }));
             // The second part of the head is its registration number, and the first to register
             // got 1.
             EXPECT_EQ(p.queue().head->second, 1u);
             p.clock->advance(500ms);
             // Either waiter may win, as both ask for the same amount; the row only requires that
             // exactly one does.
             EXPECT_TRUE(co_await settle([&] { return first.is_finished() || second.is_finished(); }));
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 1; }));
             EXPECT_NE(first.is_finished(), second.is_finished()) << "500 bytes of credit serve one of them";
             p.clock->advance(500ms);
             EXPECT_EQ(co_await outcome(first), WaitOutcome(DownloadWait::Admitted));
             EXPECT_EQ(co_await outcome(second), WaitOutcome(DownloadWait::Admitted));
         });
     }},
    {"AnEarlierNewcomerShortensTheHeadsSleep",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         p.run([&]() -> rt::Task<void> {
             auto large = p.waiter(5000, 60s);
             // Waiting for the sleepers as well makes sure the newcomer meets a head that is
             // already asleep.
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 1 && p.clock->sleepers() == 2; }));
             auto small = p.waiter(100, 60s);
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 2; }));
             // The small request is due after 100 ms, the large one only after 5 s. A head that
             // slept on to its own time would leave the small one waiting here.
             p.clock->advance(100ms);
             EXPECT_EQ(co_await outcome(small), WaitOutcome(DownloadWait::Admitted));
             EXPECT_FALSE(large.is_finished());
             // The first 100 bytes went to the small request, so the large one needs the full 5 s
             // from here.
             p.clock->advance(5s);
             EXPECT_EQ(co_await outcome(large), WaitOutcome(DownloadWait::Admitted));
         });
     }},
    {"AHeadWhoseDeadlinePassesHandsOverByRelease",
     [](Paced& p) {
         p.set(1, PacerPolicy{1000, 8192});
         ASSERT_EQ(p.admit(1000), DownloadAdmission{Kind::Granted});
         p.run([&]() -> rt::Task<void> {
             auto head = p.waiter(500, 100ms);
             // Settling between the two spawns fixes the order: this waiter registers first and is
             // the head.
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 1; }));
             auto behind = p.waiter(500, 60s);
             EXPECT_TRUE(co_await settle([&] { return p.queue().waiters == 2; }));
             EXPECT_EQ(p.queue().head->second, 1u);
             // The head needs 500 ms for its credit but gives up after 100 ms.
             p.clock->advance(100ms);
             EXPECT_EQ(co_await outcome(head), WaitOutcome(DownloadWait::Expired));
             // The other waiter registers again and sleeps as the new head.
             EXPECT_TRUE(co_await settle([&] { return p.queue().head && p.queue().head->second == 3; }));
             EXPECT_EQ(p.queue().waiters, 1u);
             // The expired wait took nothing, so the 100 bytes accrued so far count for the other
             // waiter: 400 more take 400 ms.
             EXPECT_EQ(p.queue().head->first, p.clock->now() + 400ms);
             p.clock->advance(400ms);
             EXPECT_EQ(co_await outcome(behind), WaitOutcome(DownloadWait::Admitted));
         });
     }},
    {"AZeroRateHoldsUntilThePolicyChangesOrTheDeadlinePasses",
     [](Paced& p) {
         p.set(1, PacerPolicy{0, 8192});
         EXPECT_EQ(p.admit(1), DownloadAdmission{Kind::ZeroRate});
         p.run([&]() -> rt::Task<void> {
             auto held = p.waiter(1000, 60s);
             auto given_up = p.waiter(1000, 1s);
             // Both deadlines were fixed when the waiters were made, so advancing before the tasks
             // have settled does not shift them.
             p.clock->advance(1s);
             EXPECT_EQ(co_await outcome(given_up), WaitOutcome(DownloadWait::Expired));
             p.clock->advance(10s);
             // Here settle is meant to run out of turns: 11 s at a zero rate earn nothing, and the
             // 60 s deadline is still ahead.
             EXPECT_FALSE(co_await settle([&] { return held.is_finished(); }));
             EXPECT_EQ(p.queue().waiters, 0u) << "a zero rate waits on the policy, not in the queue";
             // Leaving a zero rate starts with a full bucket.
             p.set(1, PacerPolicy{1000, 8192});
             // The clock is not advanced after the policy change, so the 1000 bytes can only come
             // from the full bucket.
             EXPECT_EQ(co_await outcome(held), WaitOutcome(DownloadWait::Admitted));
         });
     }},
    {"TheLargestRateNeitherOverflowsNorLosesPrecision",
     [](Paced& p) {
         p.set(1, PacerPolicy{std::numeric_limits<std::uint64_t>::max(), 8192});
         ASSERT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Granted});
         // One nanosecond at this rate earns about 18 billion bytes, far above the cap, so the
         // shortest possible wait is enough even for the largest payload.
         EXPECT_EQ(p.admit(1), p.wait_until(1ns));
         p.clock->advance(1ns);
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Granted});
         // 200 years are about 6.3 * 10^18 ns, which still fits a signed 64-bit count. Times the
         // rate that is about 1.2 * 10^38 units, below the 3.4 * 10^38 that 128 bits hold.
         p.clock->advance(24h * 365 * 200);
         // Still zero after the advance: reading the view does not refill the bucket, the next
         // admission does.
         EXPECT_EQ(p.pacing->view().credit, 0u);
         EXPECT_EQ(p.admit(kLargestPayload), DownloadAdmission{Kind::Granted});
         EXPECT_EQ(p.pacing->view().credit, 0u) << "the refill stopped at the cap";
     }},
};

// GoogleTest builds the test's name from the row's, so row names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Edges, DownloadPacingRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PacingRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::corvat::client
