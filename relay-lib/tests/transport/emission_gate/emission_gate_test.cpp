// The emission gate on a manual clock: admission at once or into the queue,
// the queue's bounds, the scheduler's answers (grants in order, bypass,
// expiry, zero rates), policy generations, the byte window of live
// reservations and withdrawal of abandoned requests.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "quic/errors/emission_policy_changed.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "support/emission_gate_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace korvane::relay::transport {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::failure_text;
using test::settle;
using test::units;
using test::view;
using Outcome = std::expected<EmissionReservation, AnyError>;

// These four texts are matched against whole failure messages. The first is for a deadline already
// reached, in the queue or at the door; the second is for one that would pass before enough credit
// accrues; the other two answer a zero rate and a full queue.
constexpr std::string_view kExpired = "signed packet expired before transport emission";
constexpr std::string_view kCreditLate = "signed packet cannot acquire emission credit before expiry";
constexpr std::string_view kDenied = "emission policy denies transmission";
constexpr std::string_view kQueueFull = "emission admission capacity exhausted";

// The closure is taken by value and stays alive until block_on returns. The test bodies are
// coroutine lambdas that read their captures through the closure after they suspend, so a closure
// destroyed earlier would leave them with dangling captures.
template <class F>
void run(F body) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto outcome = runtime.block_on(body());
    ASSERT_TRUE(outcome) << outcome.error();
}

// Spawns the request as its own task, so a test can hold several at once and abort them. Tests
// settle, yield or await the answer before they read the gate, to give the task its turns. An
// empty deadline means the request may wait without limit.
rt::JoinHandle<Outcome> request(const EmissionGate& gate, std::uint64_t bytes, EmissionDeadline deadline = {},
                                bool patient = false) {
    return rt::spawn(acquire_emission_reservation(gate, bytes, deadline, patient));
}

// The outcome of a request that has been answered.
rt::Task<Outcome> answer(rt::JoinHandle<Outcome>& handle) {
    // There are two layers of result here: the outer one tells whether the task ran to its end,
    // the inner one is the gate's grant or refusal. A task that ended without a result is reported
    // as a test failure and turned into an error, so the caller's own checks still have something
    // to read.
    auto joined = co_await handle.join();
    if (!joined) {
        ADD_FAILURE() << "the request ended without an answer: " << joined.error();
        co_return std::unexpected(AnyError(EmissionGateError::SchedulerStopped));
    }
    co_return std::move(*joined);
}

// Drops the reservation an outcome holds, releasing it.
void release_now(Outcome& outcome) {
    // Moving the reservation into a local ends its life at the closing brace. The outcome itself
    // still tests as granted afterwards, but holds only a moved-from reservation, so callers must
    // not use it again.
    if (outcome) {
        EmissionReservation released = std::move(*outcome);
    }
}

// Aborts the given requests and waits until the gate has nobody queued and
// no scheduler.
rt::Task<void> abandon(const EmissionGate& gate, std::vector<rt::JoinHandle<Outcome>>& handles) {
    // All aborts are issued before the first await. If the tasks were joined one by one between
    // aborts, the scheduler would get turns in which it could serve the requests still queued.
    for (auto& handle : handles)
        handle.abort();
    // A handle may already have finished with a grant. Discarding the joined result destroys that
    // reservation and so releases it.
    for (auto& handle : handles)
        (void)co_await handle.join();
    EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 0 && !view(gate).scheduler_running; }));
}

enum class Policy { Off, Rate1000NoCredit, ZeroRate };
enum class Expect { GrantedAtOnce, Queued, Refused };

// One request against a fresh gate. The deadline is an offset from the clock's time when the
// request is made, and the text is compared only in rows that expect a refusal.
struct AdmissionRow {
    const char* name;
    Policy policy;
    std::uint64_t bytes;
    std::optional<rt::Duration> deadline_in;
    bool patient;
    Expect expect;
    std::string_view text;
};

class Admission : public ::testing::TestWithParam<AdmissionRow> {};

TEST_P(Admission, DecidesAtOnceOrQueues) {
    const AdmissionRow& row = GetParam();
    run([&row]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        if (row.policy == Policy::Rate1000NoCredit) set_emission_policy(gate, true, 1000, 0);
        if (row.policy == Policy::ZeroRate) set_emission_policy(gate, true, 0, 0);
        // Without a policy time may pass: only `last_refill` shows whether
        // the bucket was touched.
        if (row.policy == Policy::Off) clock->advance(1s);
        const test::GateView before = view(gate);
        EmissionDeadline deadline;
        // Computed after any advance of the clock, so an offset of 0 s is a deadline of exactly
        // now, which must already count as expired.
        if (row.deadline_in) deadline = clock->now() + *row.deadline_in;

        std::vector<rt::JoinHandle<Outcome>> handles;
        handles.push_back(request(gate, row.bytes, deadline, row.patient));
        // Waits for either outcome, so a wrong decision fails the checks below and does not stall
        // here.
        EXPECT_TRUE(co_await settle([&] { return handles[0].is_finished() || view(gate).waiters == 1; }));
        const test::GateView after = view(gate);
        switch (row.expect) {
            case Expect::GrantedAtOnce: {
                // The view above was taken while the finished task still held its reservation.
                // Equal credit and outstanding figures therefore show that a grant without a
                // policy is not counted at all, not that it was counted and then given back.
                Outcome granted = co_await answer(handles[0]);
                CO_ASSERT_GRANTED(granted);
                EXPECT_EQ(granted->bytes(), row.bytes);
                EXPECT_FALSE(granted->waited());
                EXPECT_FALSE(granted->charged());
                EXPECT_EQ(after.credit, before.credit);
                EXPECT_EQ(after.outstanding, before.outstanding);
                break;
            }
            case Expect::Refused: {
                Outcome refused = co_await answer(handles[0]);
                EXPECT_EQ(failure_text(refused), row.text);
                CO_ASSERT_TRUE(!refused);
                EXPECT_NE(refused.error().get_if<EmissionGateError>(), nullptr);
                EXPECT_EQ(after.credit, before.credit);
                EXPECT_EQ(after.waiters, 0u);
                EXPECT_EQ(after.last_refill, before.last_refill);
                break;
            }
            case Expect::Queued:
                EXPECT_FALSE(handles[0].is_finished());
                EXPECT_EQ(after.waiters, 1u);
                EXPECT_EQ(after.deadlines, row.deadline_in ? 1u : 0u);
                EXPECT_TRUE(after.scheduler_running);
                // The queued request has to be withdrawn before the body ends; this also checks
                // that the scheduler stops once its queue is empty.
                co_await abandon(gate, handles);
                break;
        }
    });
}

// At 1,000 bytes per second with no credit, 1,000 bytes are due after 1 s: a 500 ms deadline is
// refused at once, while a 1,500 ms one may wait. The two size rows sit on both sides of an
// inclusive limit. At rate zero no credit ever comes, so only the patient request is queued.
INSTANTIATE_TEST_SUITE_P(
    Rows, Admission,
    ::testing::Values(AdmissionRow{"largest_payload", Policy::Off, 1'049'088, {}, false, Expect::GrantedAtOnce, ""},
                      AdmissionRow{"one_byte_over_the_limit",
                                   Policy::Off,
                                   1'049'089,
                                   {},
                                   false,
                                   Expect::Refused,
                                   "emission exceeds receive limit"},
                      AdmissionRow{"deadline_now", Policy::Off, 1, 0s, false, Expect::Refused, kExpired},
                      AdmissionRow{"credit_due_after_deadline", Policy::Rate1000NoCredit, 1000, 500ms, false,
                                   Expect::Refused, kCreditLate},
                      AdmissionRow{"credit_due_before_deadline", Policy::Rate1000NoCredit, 1000, 1500ms, false,
                                   Expect::Queued, ""},
                      AdmissionRow{"no_deadline", Policy::Rate1000NoCredit, 1000, {}, false, Expect::Queued, ""},
                      AdmissionRow{"zero_rate_impatient", Policy::ZeroRate, 1, {}, false, Expect::Refused, kDenied},
                      AdmissionRow{"zero_rate_patient", Policy::ZeroRate, 1, 10s, true, Expect::Queued, ""}),
    [](const ::testing::TestParamInfo<AdmissionRow>& info) { return std::string(info.param.name); });

// The bound depends on who asks: with 32 waiting, one more impatient request is refused, yet
// patient ones still fill places 33 to 64. The 65th is refused although it is patient.
TEST(EmissionQueue, HoldsThirtyTwoRequestsOrSixtyFourPatientOnes) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 0);  // no credit, and the clock stands still
        std::vector<rt::JoinHandle<Outcome>> queued;
        for (int i = 0; i < 32; ++i)
            queued.push_back(request(gate, 10));
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 32; }));

        auto impatient = request(gate, 10);
        EXPECT_EQ(failure_text(co_await answer(impatient)), kQueueFull);
        for (int i = 32; i < 64; ++i)
            queued.push_back(request(gate, 10, {}, true));
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 64; }));
        auto sixty_fifth = request(gate, 10, {}, true);
        EXPECT_EQ(failure_text(co_await answer(sixty_fifth)), kQueueFull);
        EXPECT_EQ(view(gate).waiters, 64u);

        co_await abandon(gate, queued);
        // Sixty-four requests joined one queue, and the highest count seen shows that none of them
        // started a second scheduler beside the first.
        EXPECT_EQ(gate.most_concurrent_schedulers(), 1u);
    });
}

TEST(EmissionQueue, ZeroRateHoldsOnlyPatientRequestsUntilTheirDeadlineOrAPolicyChange) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 0);
        // The three requests differ only in patience and deadline, and with no credit and a
        // standing clock none can be served before the policy changes.
        auto patient = request(gate, 500, {}, true);
        auto impatient = request(gate, 500);
        auto patient_with_deadline = request(gate, 500, clock->now() + 3s, true);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 3; }));

        // The rate drops to zero: the impatient request is refused even
        // though a patient one is ahead of it.
        set_emission_policy(gate, true, 0, 0);
        EXPECT_EQ(failure_text(co_await answer(impatient)), kDenied);
        clock->advance(2s);
        // The scheduler must have set its timer for the 3 s deadline before the clock moves again.
        // Two seconds have passed, so the next one reaches the deadline exactly, and the waiter
        // expires at that moment, not after it.
        EXPECT_TRUE(co_await settle([&] { return clock->sleepers() == 1; }));
        EXPECT_EQ(view(gate).waiters, 2u);
        clock->advance(1s);
        EXPECT_EQ(failure_text(co_await answer(patient_with_deadline)), kExpired);

        // A patient request without a deadline outlasts any length of time at rate zero, since
        // nothing accrues and nothing expires. Only the new policy below, which brings 1,000 bytes
        // of credit, lets its 500 bytes go.
        clock->advance(60s);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 1; }));
        EXPECT_FALSE(patient.is_finished());
        set_emission_policy(gate, true, 1000, 1000);
        Outcome granted = co_await answer(patient);
        CO_ASSERT_GRANTED(granted);
        EXPECT_TRUE(granted->waited());
        EXPECT_TRUE(granted->charged());
        EXPECT_EQ(view(gate).outstanding, units(500));
    });
}

TEST(EmissionPolicy, NewGenerationInvalidatesOlderReservationsButARateChangeKeepsCredit) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        // Granted before any policy exists, so it belongs to generation 0. Turning enforcement on
        // starts generation 1 and makes it stale.
        Outcome unmetered = co_await acquire_emission_reservation(gate, 100, std::nullopt, false);
        CO_ASSERT_TRUE(unmetered);

        set_emission_policy(gate, true, 1000, 500);
        EXPECT_EQ(view(gate).generation, 1u);
        EXPECT_EQ(view(gate).credit, units(500));
        EXPECT_TRUE(emission_policy_changed(*unmetered));
        // Both calls run before the loop body starts. A stale reservation can be neither started
        // nor resized, and the typed cause stays in the error chain, so a caller can tell a policy
        // change from other failures without matching text.
        for (auto result : {start_emission_reservation(*unmetered), resize_emission_reservation(*unmetered, 50)}) {
            CO_ASSERT_TRUE(!result);
            EXPECT_TRUE(result.error().chain_contains<quic::EmissionPolicyChanged>());
            EXPECT_EQ(result.error().message(), "emission policy changed before write");
        }

        // Takes 200 of the 500 bytes of credit and leaves 300.
        Outcome metered = co_await acquire_emission_reservation(gate, 200, std::nullopt, false);
        CO_ASSERT_TRUE(metered);
        EXPECT_EQ(view(gate).credit, units(300));
        clock->advance(100ms);  // 100 bytes accrue under the old rate
        // A change between two nonzero rates keeps the generation. The credit is first brought up
        // to date at the old rate, 300 + 100 = 400, and the 500 passed here is ignored.
        set_emission_policy(gate, true, 2000, 500);
        EXPECT_EQ(view(gate).generation, 1u);
        EXPECT_EQ(view(gate).credit, units(400));
        EXPECT_FALSE(emission_policy_changed(*metered));
        set_emission_policy(gate, true, 2000, 9999);  // the same policy: nothing changes
        EXPECT_EQ(view(gate).credit, units(400));

        // Going to rate zero does start a new generation. It also clears the credit, whatever
        // initial amount is passed.
        set_emission_policy(gate, true, 0, 500);
        EXPECT_EQ(view(gate).generation, 2u);
        EXPECT_EQ(view(gate).credit, 0u);
        EXPECT_TRUE(emission_policy_changed(*metered));
        EXPECT_FALSE(start_emission_reservation(*metered));
        set_emission_policy(gate, false, 0, 0);
        EXPECT_EQ(view(gate).generation, 3u);
        // Not enforced: nothing is refused, but the old reservation still
        // leaves `outstanding` when dropped and gives no credit back.
        EXPECT_TRUE(start_emission_reservation(*metered));
        release_now(metered);
        EXPECT_EQ(view(gate).outstanding, 0u);
        EXPECT_EQ(view(gate).credit, 0u);
    });
}

TEST(EmissionWindow, LiveReservationsNeverHoldMoreThanTheByteBound) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        // The initial credit asked for is far above what the gate may hold, so it is cut to the
        // byte bound, as the next line checks.
        set_emission_policy(gate, true, 2'000'000, std::numeric_limits<std::uint32_t>::max());
        EXPECT_EQ(view(gate).credit, units(kEmissionByteBound));

        // Two reservations of 600,000 bytes together exceed the window, so the second must queue
        // however much credit there is.
        Outcome first = co_await acquire_emission_reservation(gate, 600'000, std::nullopt, false);
        CO_ASSERT_GRANTED(first);
        auto second = request(gate, 600'000);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 1; }));
        // Credit keeps accruing, but the window stays short.
        clock->advance(5s);
        // Nothing observable marks the scheduler deciding not to grant, so the test gives it a
        // fixed number of turns before it checks that the request still waits.
        for (int i = 0; i < 10; ++i)
            co_await rt::yield_now();
        EXPECT_FALSE(second.is_finished());

        release_now(first);  // unstarted: its credit comes back too
        Outcome served = co_await answer(second);
        CO_ASSERT_GRANTED(served);
        EXPECT_TRUE(served->waited());
        EXPECT_EQ(view(gate).outstanding, units(600'000));
        // The release restored the credit to the full bound, and the second grant then took its
        // 600,000 bytes from it.
        EXPECT_EQ(view(gate).credit, units(kEmissionByteBound - 600'000));
    });
}

TEST(EmissionWindow, ALargeRequestRaisesTheCreditCapUntilItIsServed) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 0);
        // Credit normally stops at one second of the rate, here 1,000 bytes. A 3,000-byte request
        // could never be served under that cap, so the cap must rise while it waits.
        auto large = request(gate, 3000);
        EXPECT_TRUE(co_await settle([&] { return clock->sleepers() == 1; }));
        // This brings 2,900 of the 3,000 bytes, so the request must still wait; the last 100 ms
        // supplies the rest exactly and leaves no credit over.
        clock->advance(2900ms);
        EXPECT_TRUE(co_await settle([&] { return clock->sleepers() == 1; }));
        EXPECT_FALSE(large.is_finished());
        clock->advance(100ms);
        Outcome served = co_await answer(large);
        CO_ASSERT_GRANTED(served);
        EXPECT_EQ(view(gate).credit, 0u);
        // Nobody waits now: the credit goes back to one second of the rate.
        clock->advance(10s);
        // The reservation was never started, so its 3,000 bytes come back on top of ten seconds of
        // accrual, and the total is still cut to 1,000.
        release_now(served);
        EXPECT_EQ(view(gate).credit, units(1000));
    });
}

TEST(EmissionScheduler, SmallRequestsPassTheHeadAtMostThirtyTwoTimes) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 1000);
        auto head = request(gate, 5000);  // needs four more seconds of credit
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 1; }));
        // The grants are kept alive because dropping an unstarted one would return its credit. The
        // 32 small requests use 320 bytes and leave 680, so the next small one is held back by the
        // count of passes and not by lack of credit.
        std::vector<EmissionReservation> served;
        for (int i = 0; i < 32; ++i) {
            auto small = request(gate, 10);
            Outcome outcome = co_await answer(small);
            CO_ASSERT_GRANTED(outcome);
            EXPECT_TRUE(outcome->waited());
            served.push_back(std::move(*outcome));
        }
        auto thirty_third = request(gate, 10);
        co_await test::pass_turns(100);
        EXPECT_EQ(view(gate).waiters, 2u);
        EXPECT_FALSE(thirty_third.is_finished());
        // Once the head is served, the queue moves on in order.
        served.clear();
        // Clearing the grants restored the credit to 1,000 bytes, and four seconds add 4,000,
        // which is exactly what the head needs.
        clock->advance(4s);
        EXPECT_TRUE(co_await answer(head));
        clock->advance(10ms);
        EXPECT_TRUE(co_await answer(thirty_third));
    });
}

struct BypassRow {
    const char* name;
    std::uint64_t small_bytes;
    bool passes;
};

class HeadDeadline : public ::testing::TestWithParam<BypassRow> {};

// Credit 1,000 bytes at 1,000 bytes per second; the head needs 1,500 bytes
// by 0.6 s. A small request may go first only if the head still gets its
// credit strictly before its deadline.
TEST_P(HeadDeadline, LimitsBypass) {
    const BypassRow& row = GetParam();
    run([&row]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 1000);
        auto head = request(gate, 1500, clock->now() + 600ms);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 1; }));
        auto small = request(gate, row.small_bytes);
        co_await test::pass_turns(100);
        EXPECT_EQ(small.is_finished(), row.passes);
        std::vector<rt::JoinHandle<Outcome>> rest;
        rest.push_back(std::move(head));
        rest.push_back(std::move(small));
        co_await abandon(gate, rest);
    });
}

// The head lacks 500 bytes, due in 0.5 s. After a bypass of 50 bytes it lacks 550 and is ready at
// 0.55 s, in time. After 100 bytes it would be ready at 0.6 s, which equals its deadline and is
// too late. The credit in hand would cover either small request.
INSTANTIATE_TEST_SUITE_P(Rows, HeadDeadline,
                         ::testing::Values(BypassRow{"head_still_in_time", 50, true},
                                           BypassRow{"head_would_be_late", 100, false}),
                         [](const ::testing::TestParamInfo<BypassRow>& info) { return std::string(info.param.name); });

TEST(EmissionScheduler, AnswersExpiredWaitersWhereverTheyStand) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 0);
        auto head = request(gate, 2000);
        // Admission looks at this request alone: 1,000 bytes are due at 1 s, well before 2.5 s.
        // The 2,000 bytes queued ahead of it are not counted, so it is accepted now and refused
        // only later.
        auto behind = request(gate, 1000, clock->now() + 2500ms);
        auto short_lived = request(gate, 10, clock->now() + 500ms);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 3; }));

        clock->advance(500ms);
        // By now 500 bytes have accrued, enough for these 10, but the deadline has been reached as
        // well, and expiry wins over service.
        EXPECT_EQ(failure_text(co_await answer(short_lived)), kExpired);
        // At 2 s the head takes all the credit; the next one would then need
        // until 3 s, after its deadline.
        clock->advance(1500ms);
        EXPECT_TRUE(co_await answer(head));
        EXPECT_EQ(failure_text(co_await answer(behind)), kCreditLate);
        EXPECT_TRUE(co_await settle([&] { return !view(gate).scheduler_running; }));
    });
}

TEST(EmissionScheduler, AWaiterHeldBackByTheWindowExpiresForWantOfCapacity) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 2'000'000, std::numeric_limits<std::uint32_t>::max());
        // Must stay alive to the end of the test: with 1,000,000 bytes held, another 100,000 do
        // not fit into the window. Credit refills quickly at this rate, so the refusal names
        // capacity and not credit.
        Outcome live = co_await acquire_emission_reservation(gate, 1'000'000, std::nullopt, false);
        CO_ASSERT_TRUE(live);
        auto blocked = request(gate, 100'000, clock->now() + 1s);
        EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 1; }));
        clock->advance(1s);
        EXPECT_EQ(failure_text(co_await answer(blocked)),
                  "signed packet cannot acquire emission capacity before expiry");
    });
}

TEST(EmissionScheduler, EndsWithItsQueueAndTheNextQueuedRequestStartsAnother) {
    run([]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 0);
        // The second round shows that a queued request starts a new scheduler after the first has
        // ended. In both rounds 400 + 600 bytes use up exactly one second of credit.
        for (int round = 0; round < 2; ++round) {
            auto first = request(gate, 400);
            auto second = request(gate, 600);
            EXPECT_TRUE(co_await settle([&] { return view(gate).waiters == 2; }));
            EXPECT_TRUE(view(gate).scheduler_running);
            clock->advance(1s);
            Outcome a = co_await answer(first);
            Outcome b = co_await answer(second);
            CO_ASSERT_TRUE(a && b);
            EXPECT_TRUE(co_await settle([&] { return !view(gate).scheduler_running; }));
            // A started reservation gives no credit back when dropped. Without this step the 1,000
            // bytes would return at the end of the round, and the next round's requests would be
            // granted at once and never queue.
            CO_ASSERT_TRUE(start_emission_reservation(*a) && start_emission_reservation(*b));
        }
        EXPECT_EQ(gate.most_concurrent_schedulers(), 1u);
    });
}

// However late the requester gives up (before its answer, or just after the
// scheduler sent it), its request leaves the queue and no credit is lost.
TEST(EmissionWithdrawal, AnAbandonedRequestLeavesNothingBehind) {
    // Each pass aborts one turn later than the one before, to cover a request still queued, one
    // whose grant is on its way and one that has finished.
    for (int turns = 0; turns < 24; ++turns) {
        SCOPED_TRACE(turns);
        run([turns]() -> rt::Task<void> {
            auto clock = rt::ManualClock::create();
            EmissionGate gate = new_emission_gate(clock);
            set_emission_policy(gate, true, 1000, 0);
            auto abandoned = request(gate, 500, clock->now() + 10s);
            EXPECT_TRUE(co_await settle([&] { return clock->sleepers() == 1; }));
            clock->advance(500ms);
            for (int i = 0; i < turns; ++i)
                co_await rt::yield_now();
            abandoned.abort();
            auto joined = co_await abandoned.join();
            // A request that finished before the abort hands its reservation to the test, which
            // drops it here. Otherwise the gate itself has to take back the grant. Both paths must
            // end with the same 500 bytes of credit and nothing outstanding.
            if (joined) release_now(*joined);
            EXPECT_TRUE(co_await settle([&] { return !view(gate).scheduler_running; }));
            const test::GateView after = view(gate);
            EXPECT_EQ(after.waiters, 0u);
            EXPECT_EQ(after.needs, 0u);
            EXPECT_EQ(after.deadlines, 0u);
            EXPECT_EQ(after.outstanding, 0u);
            EXPECT_EQ(after.credit, units(500));
        });
    }
}

struct PriorRow {
    const char* name;
    bool started;
    bool granted_at_once;
    EmissionUnits credit_after;
};

class ReplacedReservation : public ::testing::TestWithParam<PriorRow> {};

// 1,000 bytes of credit at 1,000 bytes per second; a held 800-byte
// reservation is replaced by a 900-byte request.
TEST_P(ReplacedReservation, ReturnsItsCreditFirstUnlessStarted) {
    const PriorRow& row = GetParam();
    run([&row]() -> rt::Task<void> {
        auto clock = rt::ManualClock::create();
        EmissionGate gate = new_emission_gate(clock);
        set_emission_policy(gate, true, 1000, 1000);
        Outcome prior = co_await acquire_emission_reservation(gate, 800, std::nullopt, false);
        CO_ASSERT_TRUE(prior);
        if (row.started) {
            CO_ASSERT_TRUE(start_emission_reservation(*prior));
        }
        // The old reservation travels with the new request, so the gate can release it before it
        // decides on the new one.
        std::optional<EmissionReservation> replaced(std::move(*prior));
        auto next = rt::spawn(acquire_emission_reservation(gate, 900, std::nullopt, false, std::move(replaced)));
        EXPECT_TRUE(co_await settle([&] { return next.is_finished() || view(gate).waiters == 1; }));
        EXPECT_EQ(next.is_finished(), row.granted_at_once);
        EXPECT_EQ(view(gate).credit, row.credit_after);
        if (row.granted_at_once) {
            EXPECT_EQ(view(gate).outstanding, units(900));
        } else {
            // The started reservation still leaves the window when it is replaced; only its credit
            // stays spent.
            EXPECT_EQ(view(gate).outstanding, 0u);
            std::vector<rt::JoinHandle<Outcome>> rest;
            rest.push_back(std::move(next));
            co_await abandon(gate, rest);
        }
    });
}

// Holding 800 of 1,000 bytes leaves 200. Unstarted, the 800 come back first, so 900 are granted at
// once and 100 remain. Started, only 200 are there, so the 900-byte request queues and the credit
// is untouched.
INSTANTIATE_TEST_SUITE_P(Rows, ReplacedReservation,
                         ::testing::Values(PriorRow{"unstarted", false, true, units(100)},
                                           PriorRow{"started", true, false, units(200)}),
                         [](const ::testing::TestParamInfo<PriorRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::relay::transport
