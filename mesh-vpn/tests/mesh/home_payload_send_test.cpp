/*
 * Checks which result a home payload send gives when its completion, its time limit and the end of
 * its authorization meet. Each test takes an authorization from the fixture, spawns a send and
 * runs the runtime until idle, which leaves the send parked in a scripted route. The test then
 * releases it, moves the clock, cancels or retires, and compares the outcome as text. The route's
 * flags are read while the send runs, so they are set before the point at which they matter.
 */
#include "mesh_vpn/mesh/home_payload_send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../admission/home_authorization/authorization_fixture.hpp"
#include "mesh_vpn/home_runtime/directory/home_directory_send.hpp"
#include "platform/runtime/notify.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

using namespace std::chrono_literals;
namespace authz = admission::home_authorization;
namespace rt = platform::runtime;
using authz::testing::AuthorizationFixture;
using authz::testing::kReadmission;
using authz::testing::outcome_text;
using Bytes = std::vector<std::uint8_t>;
using SendResult = std::expected<void, ServiceError>;

// A relay link whose two sends wait for `release` (unless told to answer at
// once) and then end as scripted.
class ScriptedRoute final : public HomePeerRoute {
public:
    // Counts the start before waiting, so a test can see that a parked send has begun. The
    // scripted result is read after the release, and a handed-back payload is moved out whole.
    rt::Task<PeerSessionSendOutcome> send_over_peer_session(Bytes payload) const override {
        ++session_starts;
        if (session_waits) co_await release.notified();
        if (hand_back) co_return HandedBackPayload{std::move(payload), nullptr};
        co_return session_result;
    }
    rt::Task<SendResult> send_owned_payload(HandedBackPayload payload) const override {
        ++owned_starts;
        owned_payload = payload.payload;
        if (owned_waits) co_await release.notified();
        co_return SendResult{};
    }

    // By default the session send parks until released and the owned send, if reached, ends at
    // once.
    bool session_waits = true;
    bool owned_waits = false;
    bool hand_back = false;
    SendResult session_result{};
    mutable rt::Notify release;
    mutable std::atomic<int> session_starts{0};
    mutable std::atomic<int> owned_starts{0};
    mutable Bytes owned_payload;
};

class HomePayloadSendTest : public ::testing::Test {
protected:
    rt::JoinHandle<SendResult> send(const authz::HomeAuthorization& a, bool directory = false) {
        // The authorization is a parameter, so the coroutine holds its own copy after the closure
        // is gone. The route is passed by reference, so the task sees flags changed later and the
        // test sees the counters.
        return f.runtime.spawn(
            [](authz::HomeAuthorization a, const ScriptedRoute& route, bool directory) -> rt::Task<SendResult> {
                Bytes payload{1, 2, 3};
                if (directory) {
                    // Awaiting here, instead of returning the inner task, keeps the local payload
                    // alive until the send has ended.
                    co_return co_await home_runtime::directory::send_home_directory_payload(a, route, payload);
                }
                co_return co_await send_home_payload(a, route, payload);
            }(a, route, directory));
    }
    static std::string ended(rt::JoinHandle<SendResult>& run) {
        if (!run.is_finished()) return "pending";
        return outcome_text(run.try_join()->value());
    }

    AuthorizationFixture f;
    ScriptedRoute route;
};

TEST_F(HomePayloadSendTest, EachAttemptIsBoundedAtItsStart) {
    struct Case {
        std::string name;
        rt::Duration session_expiry;
        rt::Duration before_send;  // time spent before the send starts
        bool renew_during;
        rt::Duration bound;  // from the send's start
    };
    // The bound is the smallest of three limits: 30 s per attempt, what is left of the
    // authorization's 60 s, and what is left of the endpoint's session. After 55 s the second case
    // has 60 - 55 = 5 s.
    const std::vector<Case> cases = {
        {"30 s bound on a current authorization", 1h, 0s, true, 30s},
        {"5 s left of the authorization, renewal does not extend", 1h, 55s, true, 5s},
        {"1 s left of the endpoint's session", 1s, 0s, false, 1s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const authz::PeerSessionBinding session = f.binding(c.session_expiry);
        const authz::HomeAuthorization a = f.with_endpoint(f.client_side(session), session);
        f.advance(c.before_send);
        auto done = send(a);
        f.runtime.run_until_idle();
        // The send has already started here, so its bound is fixed; the renewal succeeds but must
        // not move it.
        if (c.renew_during) {
            ASSERT_TRUE(authz::renew_home_authorization(a));
        }
        // One nanosecond short of the bound the send is still parked, and the next nanosecond ends
        // it, so the limit is exact.
        f.advance(c.bound - 1ns);
        EXPECT_EQ(ended(done), "pending");
        f.advance(1ns);
        EXPECT_EQ(ended(done), kReadmission);
    }
    // A session send that runs out of time must not fall over to the owned send.
    EXPECT_EQ(route.owned_starts, 0);
}

TEST_F(HomePayloadSendTest, ResultsAndTheirPrecedence) {
    const authz::HomeAuthorization a = f.client_side(f.binding());

    // Completed while current: the send's own result, success or error.
    auto sent = send(a);
    f.runtime.run_until_idle();
    route.release.notify_one();
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(sent), "ok");

    route.session_result = std::unexpected(ServiceError{ServiceError::Security{"peer session not authenticated"}});
    auto failed = send(a);
    f.runtime.run_until_idle();
    route.release.notify_one();
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(failed), "security validation failed: peer session not authenticated");
    // Restores success, so that the readmission result below can come only from the lapse and not
    // from a scripted error.
    route.session_result = {};

    // A send that succeeds just as the authorization lapses: readmission.
    f.advance(59s);
    auto lapsing = send(a);
    f.runtime.run_until_idle();
    route.release.notify_one();
    // At 59 s one second is left. The release and that last second are both in place before the
    // runtime runs again, so the send finds itself done and lapsed in the same wake-up.
    f.clock->advance(1s);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(lapsing), kReadmission);
}

TEST_F(HomePayloadSendTest, CancellationWinsOverASendDoneInTheSameWakeUp) {
    const authz::HomeAuthorization a = f.client_side(f.binding());
    auto done = send(a);
    f.runtime.run_until_idle();
    route.release.notify_one();
    // The send is released first and cancelled second, with no run in between, and the
    // cancellation still decides the result.
    authz::cancel_home_authorization(a);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(done), kReadmission);
}

TEST_F(HomePayloadSendTest, HandedBackPayloadGoesToTheOwnedSend) {
    const authz::HomeAuthorization a = f.client_side(f.binding());
    route.hand_back = true;
    route.session_waits = false;
    auto done = send(a);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(done), "ok");
    EXPECT_EQ(route.owned_starts, 1);
    EXPECT_EQ(route.owned_payload, (Bytes{1, 2, 3}));

    // Handed back as the authorization lapses: the owned send never starts.
    route.session_waits = true;
    route.owned_payload.clear();
    f.advance(50s);
    // Renewing at 50 s gives a fresh 60 s, so the jump of 60 s below ends exactly where the
    // renewed authorization does, and beyond the 30 s limit of the send.
    ASSERT_TRUE(authz::renew_home_authorization(a));
    auto lapsing = send(a);
    f.runtime.run_until_idle();
    route.release.notify_one();
    f.clock->advance(60s);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(lapsing), kReadmission);
    // Still the one start from the first half, as the counter is not reset.
    EXPECT_EQ(route.owned_starts, 1);
}

TEST_F(HomePayloadSendTest, NotCurrentAtTheStartSendsNothing) {
    const authz::PeerSessionBinding session = f.binding();
    const authz::HomeAuthorization a = f.with_endpoint(f.client_side(session), session);
    // The authorization itself is intact here, so the answer names the missing endpoint and not
    // readmission.
    f.link->live = false;
    auto dead = send(a);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(dead), authz::testing::kNoLiveEndpoint);

    // The link is still dead, yet the answer changes to readmission: cancellation is reported
    // ahead of a missing endpoint.
    authz::cancel_home_authorization(a);
    auto directory = send(a, true);
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(directory), kReadmission);
    // Covers both sends: the check comes before the route is touched.
    EXPECT_EQ(route.session_starts, 0);
}

TEST_F(HomePayloadSendTest, RetirementWaitsForADirectorySendAndEndsIt) {
    const authz::HomeAuthorization a = f.client_side(f.binding());
    auto frame = send(a, true);
    f.runtime.run_until_idle();
    EXPECT_EQ(route.session_starts, 1);
    // Nothing releases the route in this test, so the parked directory send can end only because
    // retirement stops it. Retirement itself must then finish in the same run and not hang on the
    // send.
    auto retire = f.runtime.spawn(authz::retire_home_authorization(a));
    f.runtime.run_until_idle();
    EXPECT_EQ(ended(frame), kReadmission);
    EXPECT_TRUE(retire.is_finished());
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
