/*
 * Checks how long a flow may run under a Home authorization, and which result its caller gets when
 * the authorization ends first. The tests spawn flows on a current-thread runtime, change the
 * authorization or the manual clock between polls, and read the outcome once the runtime is idle.
 * A shared notification releases waiting flows, and a start counter shows whether a flow was ever
 * entered. The last test drops this hand-stepping and races many flows on several threads against
 * the call that ends them.
 */
#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "authorization_fixture.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {
namespace {

using namespace std::chrono_literals;
using testing::AuthorizationFixture;
using testing::kReadmission;
using testing::outcome_text;
namespace rt = platform::runtime;

using Result = std::expected<int, ServiceError>;

// A flow that counts its starts, waits for `go` and returns 7.
rt::Task<Result> wait_for(rt::Notify go, std::atomic<int>& starts) {
    // Runs at the first poll, not when the task is created, so a count of zero proves that the
    // flow was never entered.
    ++starts;
    co_await go.notified();
    co_return 7;
}

// The same, but waiting inside a select with a timer of its own, so that
// dropping the flow drops a select part way.
rt::Task<Result> wait_in_select(rt::Notify go, std::shared_ptr<rt::ManualClock> clock, std::atomic<int>& starts) {
    ++starts;
    // Index 0 is the notification. The one-hour timer lies far beyond the 60-second lease used
    // here, so a result of 8 would mean that the wrong branch woke.
    auto woke = co_await rt::select(go.notified(), clock->sleep(1h));
    co_return woke.index() == 0 ? 7 : 8;
}

// Runs `step` as a step of its own under `step_authorization`: the step's
// value, or 100 when the step ended with an error.
rt::Task<Result> run_step_inside(HomeAuthorization step_authorization, rt::Task<Result> step) {
    // Replacing the error with 100 makes two endings distinguishable: a run that yields 100 had
    // its step fail and carried on, while a readmission error means that the whole run ended and
    // this line never resumed.
    Result inner = co_await run_home_flow_authorized(step_authorization, std::move(step));
    co_return inner ? *inner : 100;
}

class AuthorizedFlowTest : public ::testing::Test {
protected:
    rt::JoinHandle<Result> run(const HomeAuthorization& authorization, rt::Task<Result> flow) {
        // The authorization and flow are passed as parameters, not captured: coroutine parameters
        // are copied or moved into the frame, whereas captures would belong to a temporary lambda
        // that is gone before the first poll.
        auto handle = f.runtime.spawn([](HomeAuthorization a, rt::Task<Result> flow) -> rt::Task<Result> {
            co_return co_await run_home_flow_authorized(a, std::move(flow));
        }(authorization, std::move(flow)));
        return handle;
    }
    // The run's result once it ended, or "pending".
    static std::string ended(rt::JoinHandle<Result>& run) {
        // Success reads "ok" whatever the value, so tests that care about the 7 or the 100 read
        // the join result themselves.
        if (!run.is_finished()) return "pending";
        return outcome_text(run.try_join()->value());
    }

    AuthorizationFixture f;
    rt::Notify go;
    std::atomic<int> starts{0};
};

TEST_F(AuthorizedFlowTest, FlowResultAndOwnErrorPassUnchanged) {
    const HomeAuthorization a = f.client_side(f.binding());
    auto done = run(a, wait_for(go, starts));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(done), "pending");
    go.notify_one();
    f.runtime.run_until_idle();
    ASSERT_TRUE(done.is_finished());
    EXPECT_EQ(done.try_join()->value().value(), 7);

    auto failing = run(a, []() -> rt::Task<Result> {
        co_return std::unexpected(ServiceError{ServiceError::State{"Home DNS forwarding was cancelled"}});
    }());
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(failing), "service state error: Home DNS forwarding was cancelled");
}

// Covers an authorization that was never activated, one that lapses between spawn and first poll,
// and one already cancelled. The second shows that validity is judged when the run is first
// polled, since the lease was still good at spawn.
TEST_F(AuthorizedFlowTest, FlowIsNeverPolledWhenInactiveOrAlreadyLapsed) {
    const HomeAuthorization inactive = f.host_side(f.binding());
    auto first = run(inactive, wait_for(go, starts));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(first), kReadmission);

    const HomeAuthorization lapsed = f.client_side(f.binding());
    auto second = run(lapsed, wait_for(go, starts));
    f.clock->advance(60s);  // before the run's first poll
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(second), kReadmission);

    const HomeAuthorization cancelled = f.client_side(f.binding());
    cancel_home_authorization(cancelled);
    auto third = run(cancelled, wait_for(go, starts));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(third), kReadmission);
    EXPECT_EQ(starts, 0);
}

TEST_F(AuthorizedFlowTest, CancellationWinsOverCompletionInTheSameWakeUp) {
    const HomeAuthorization a = f.client_side(f.binding());
    auto done = run(a, wait_for(go, starts));
    f.runtime.run_until_idle();
    // Notification and cancellation both happen before the runtime polls again, so the flow could
    // return 7 in that very wake-up. The result must still be the readmission error.
    go.notify_one();
    cancel_home_authorization(a);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(done), kReadmission);
    EXPECT_EQ(starts, 1);
}

TEST_F(AuthorizedFlowTest, SilentRenewalContinuesTheSameFlow) {
    const HomeAuthorization a = f.client_side(f.binding());
    auto done = run(a, wait_in_select(go, f.clock, starts));
    f.runtime.run_until_idle();
    f.advance(50s);
    // At 50s the lease is still live, so renewal succeeds. The clock then reaches 65s, past the
    // original 60s deadline, and the run has to look up the moved deadline instead of ending on
    // its old timer.
    ASSERT_TRUE(renew_home_authorization(a));
    f.advance(15s);  // past the deadline the run first armed
    EXPECT_EQ(ended(done), "pending");
    go.notify_one();
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(done), "ok");
    EXPECT_EQ(starts, 1);
}

TEST_F(AuthorizedFlowTest, UnmovedDeadlineEndsTheRun) {
    const HomeAuthorization a = f.client_side(f.binding());
    auto done = run(a, wait_in_select(go, f.clock, starts));
    f.runtime.run_until_idle();
    // Pins the boundary: one nanosecond before 60s the run is alive, and at exactly 60s it is
    // over.
    f.advance(60s - 1ns);
    EXPECT_EQ(ended(done), "pending");
    f.advance(1ns);
    EXPECT_EQ(ended(done), kReadmission);
}

TEST_F(AuthorizedFlowTest, EndpointExpiryCapsTheRun) {
    const PeerSessionBinding session = f.binding(10s);
    const HomeAuthorization a = f.with_endpoint(f.client_side(session), session);
    auto done = run(a, wait_for(go, starts));
    f.runtime.run_until_idle();
    f.advance(5s);
    // Renewing the lease cannot carry the run past its 10s session: it is pending at 10s minus 1ns
    // and ended at 10s.
    ASSERT_TRUE(renew_home_authorization(a));
    f.advance(5s - 1ns);
    EXPECT_EQ(ended(done), "pending");
    f.advance(1ns);
    EXPECT_EQ(ended(done), kReadmission);
}

TEST_F(AuthorizedFlowTest, SessionEndAndRebindEndOnlyEndpointRuns) {
    const PeerSessionBinding session = f.binding();
    const HomeAuthorization plain = f.client_side(session);
    const HomeAuthorization endpoint = f.with_endpoint(plain, session);
    rt::Notify plain_go;
    auto on_endpoint = run(endpoint, wait_for(go, starts));
    auto without = run(plain, wait_for(plain_go, starts));
    f.runtime.run_until_idle();
    // Rebinding through the plain authorization also reaches the endpoint made from it, so both
    // share state. The endpoint still carries the session with key byte 7, which no longer matches
    // 9.
    ASSERT_TRUE(rebind_home_authorization(plain, f.binding(1h, 9)));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(on_endpoint), kReadmission);
    EXPECT_EQ(ended(without), "pending");

    // A run on the new session ends when that session does.
    const HomeAuthorization rebound = f.with_endpoint(plain, f.binding(1h, 9));
    auto on_new = run(rebound, wait_for(go, starts));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(on_new), "pending");
    f.end_session();
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(on_new), kReadmission);
    EXPECT_EQ(ended(without), "pending");

    plain_go.notify_one();
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(without), "ok");
}

TEST_F(AuthorizedFlowTest, AStepInsideARunOfTheSameAuthorizationEndsWithThatRun) {
    // Its value passes; a cancellation or the deadline while it waits ends
    // the whole run, the step's caller never sees the step fail.
    const HomeAuthorization a = f.client_side(f.binding());
    auto passes = run(a, run_step_inside(a, wait_for(go, starts)));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(passes), "pending");
    go.notify_one();
    f.runtime.run_until_idle();
    ASSERT_TRUE(passes.is_finished());
    EXPECT_EQ(passes.try_join()->value().value(), 7);

    // If the step's failure reached its caller, the run would finish with 100 and read "ok". The
    // readmission error shows that the outer run ended first.
    auto cancelled = run(a, run_step_inside(a, wait_in_select(go, f.clock, starts)));
    f.runtime.run_until_idle();
    cancel_home_authorization(a);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(cancelled), kReadmission);

    const HomeAuthorization b = f.client_side(f.binding());
    auto lapsed = run(b, run_step_inside(b, wait_in_select(go, f.clock, starts)));
    f.runtime.run_until_idle();
    f.advance(60s);
    EXPECT_EQ(ended(lapsed), kReadmission);
    EXPECT_EQ(starts, 3);

    // A step through an endpoint keeps its own watch inside a run without
    // one: the endpoint's rebind ends only the step.
    const PeerSessionBinding session = f.binding();
    const HomeAuthorization plain = f.client_side(session);
    const HomeAuthorization endpoint = f.with_endpoint(plain, session);
    // Here the outer run has no endpoint and survives the rebind, so the step's error does reach
    // its caller and becomes 100.
    auto outer = run(plain, run_step_inside(endpoint, wait_for(go, starts)));
    f.runtime.run_until_idle();
    ASSERT_TRUE(rebind_home_authorization(plain, f.binding(1h, 9)));
    f.runtime.run_until_idle();
    ASSERT_TRUE(outer.is_finished());
    EXPECT_EQ(outer.try_join()->value().value(), 100);

    // A step that may not start is refused at once, unstarted.
    const HomeAuthorization c = f.client_side(f.binding());
    // Cancels from inside the running flow, before the step begins. The count stays at 4, so the
    // step's flow was not entered.
    auto refused = run(c, [](HomeAuthorization c, rt::Notify go, std::atomic<int>& starts) -> rt::Task<Result> {
        cancel_home_authorization(c);
        co_return co_await run_step_inside(c, wait_for(go, starts));
    }(c, go, starts));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(refused), kReadmission);
    EXPECT_EQ(starts, 4);
}

// Many flows on a multi-threaded runtime stamp every step from one counter;
// once the ending call returned, no flow stamps again.
TEST(AuthorizedFlowStressTest, NoStepAfterTheEnd) {
    constexpr int kFlows = 64;
    constexpr int kRounds = 1000;
    rt::Runtime runtime(rt::Runtime::multi_thread(4, "authz-stress"));
    AuthorizationFixture f;
    enum class Ending { cancel, rebind, deadline };
    for (int round = 0; round < kRounds; ++round) {
        const Ending ending = static_cast<Ending>(round % 3);
        SCOPED_TRACE(round);
        // Made anew each round from the current clock. The deadline rounds advance it by 60s each,
        // 333 times in all, or over five hours, so a single one-hour binding would expire midway.
        const PeerSessionBinding session = f.binding();
        // The endpoint is needed for the rebind rounds: a run without one outlives a rebind, and
        // these flows never return by themselves, so the join would wait forever.
        const HomeAuthorization a = f.with_endpoint(f.client_side(session), session);
        std::atomic<std::uint64_t> counter{0};
        auto stamping = [](std::atomic<std::uint64_t>& counter) -> rt::Task<std::expected<void, ServiceError>> {
            for (;;) {
                counter.fetch_add(1);
                co_await rt::yield_now();
            }
        };
        std::vector<rt::JoinHandle<std::expected<void, ServiceError>>> runs;
        for (int i = 0; i < kFlows; ++i)
            runs.push_back(runtime.spawn([](HomeAuthorization a, rt::Task<std::expected<void, ServiceError>> flow)
                                             -> rt::Task<std::expected<void, ServiceError>> {
                co_return co_await run_home_flow_authorized(a, std::move(flow));
            }(a, stamping(counter))));
        // Waits for 256 stamps in total, so the ending call meets flows that are already stepping.
        // It does not promise that each flow has stamped.
        while (counter.load() < 4 * kFlows)
            std::this_thread::yield();
        switch (ending) {
            case Ending::cancel: cancel_home_authorization(a); break;
            case Ending::rebind: ASSERT_TRUE(rebind_home_authorization(a, f.binding(1h, 9))); break;
            case Ending::deadline: f.clock->advance(60s); break;
        }
        // Read only after the ending call has returned; any later stamp is then measurable against
        // this value.
        const std::uint64_t at_end = counter.load();
        // Joining every run also keeps the counter valid, because the flows hold a reference to it
        // and it dies with the round.
        for (auto& run : runs) {
            auto joined = runtime.block_on(run.join());
            ASSERT_TRUE(joined.has_value() && joined->has_value());
            EXPECT_EQ(outcome_text(**joined), kReadmission);
        }
        if (ending == Ending::deadline) {
            // The clock is no ending call a step can wait for: a step that
            // passed its guard just before the advance may still stamp once.
            EXPECT_LE(counter.load(), at_end + kFlows);
        } else {
            // Cancel and rebind must not return while a guarded step is still in progress, so not
            // even one more stamp is allowed, against up to 64 for the deadline.
            EXPECT_EQ(counter.load(), at_end);
        }
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::home_authorization
