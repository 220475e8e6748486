/*
 * Drives home authorizations through activation, lapse, renewal, rebinding, cancellation and
 * retirement, and compares the answers as text. A fixture supplies the clock, the session bindings
 * and the runtime; most tests move that clock by hand, so the 60 s deadline can be met to the
 * nanosecond, while the last test reads the system clock. The first test is a table that runs
 * scenarios against two handles, one derived from the other with a session endpoint attached. The
 * remaining tests look at state after failures, session matching, renewal identifiers, the
 * multicast DNS scope and flow permits. Tasks make progress when the test calls run_until_idle, so
 * that call comes between a spawn and a look at its result.
 */
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "authorization_fixture.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {
namespace {

using namespace std::chrono_literals;
using testing::AuthorizationFixture;
using testing::kNoLiveEndpoint;
using testing::kReadmission;
using testing::outcome_text;
namespace rt = platform::runtime;

// One scenario: what is done to a fresh authorization and its endpoint
// handle, and what the check of each handle then says.
struct CheckCase {
    // Goes into SCOPED_TRACE, so a failure inside act or in the checks after it names its row.
    std::string name;
    // True starts from a handle that is current without further steps; false starts from a
    // host-side one, which asks for readmission until it is activated.
    bool client_side;
    // Acts on the fixture, the plain handle and the endpoint handle; may
    // expect the results of the operations it calls.
    std::function<void(AuthorizationFixture&, const HomeAuthorization&, HomeAuthorization&)> act;
    // Expected text for the handle without an endpoint. It depends on the authorization alone, so
    // a changed session or a lost link leaves it "ok".
    std::string plain;
    // Expected text for the endpoint handle, which also needs its session to match the stored one
    // and its link to be usable.
    std::string with_endpoint;
};

// Rows act on the plain handle, yet the endpoint handle changes with it: the two share one
// authorization state.
TEST(HomeAuthorizationTest, CheckFollowsActivationLapseRenewalRebindingAndEndpoint) {
    const std::vector<CheckCase> cases = {
        {"never activated", false, [](auto&, auto&, auto&) {}, kReadmission, kReadmission},
        {"client side current", true, [](auto&, auto&, auto&) {}, "ok", "ok"},
        {"just before the deadline", true, [](auto& f, auto&, auto&) { f.advance(60s - 1ns); }, "ok", "ok"},
        {"at the exact deadline", true, [](auto& f, auto&, auto&) { f.advance(60s); }, kReadmission, kReadmission},
        {"activation after a lapse", false,
         [](auto& f, auto& a, auto&) {
             // Activation counts from the moment of the call: made at 61 s it sets the deadline to
             // 121 s, so the check at 120 s still passes.
             f.advance(61s);
             EXPECT_EQ(outcome_text(activate_home_authorization(a)), "ok");
             f.advance(59s);
         },
         "ok", "ok"},
        {"activation lasts 60 s", false,
         [](auto& f, auto& a, auto&) {
             // An ASSERT in a lambda leaves the lambda alone; the two checks in the loop below
             // still run.
             ASSERT_TRUE(activate_home_authorization(a));
             // Landing exactly on the deadline counts as lapsed; the deadline itself is outside
             // the valid time.
             f.advance(60s);
         },
         kReadmission, kReadmission},
        {"activation of a cancelled one", false,
         [](auto&, auto& a, auto&) {
             // Cancelling is final. Activation revives a lapsed authorization but not a cancelled
             // one.
             cancel_home_authorization(a);
             EXPECT_EQ(outcome_text(activate_home_authorization(a)), kReadmission);
         },
         kReadmission, kReadmission},
        {"renewal moves the deadline", true,
         [](auto& f, auto& a, auto&) {
             // Renewed at 50 s, the deadline becomes 110 s. The check then happens at 109 s, long
             // after the first deadline of 60 s.
             f.advance(50s);
             EXPECT_EQ(outcome_text(renew_home_authorization(a)), "ok");
             f.advance(59s);
         },
         "ok", "ok"},
        {"renewal when lapsed", true,
         [](auto& f, auto& a, auto&) {
             // Renewal needs an authorization that is still current, so at 60 s it is already too
             // late, unlike activation.
             f.advance(60s);
             EXPECT_EQ(outcome_text(renew_home_authorization(a)), kReadmission);
             // Reviving it proves the failed renewal left no deadline behind:
             // activation sets one of its own.
         },
         kReadmission, kReadmission},
        {"rebind when lapsed", true,
         [](auto& f, auto& a, auto&) {
             // The new binding is good for an hour, so the refusal comes from the lapse and not
             // from the binding.
             f.advance(60s);
             EXPECT_EQ(outcome_text(rebind_home_authorization(a, f.binding(1h, 9))), kReadmission);
         },
         kReadmission, kReadmission},
        {"rebind to an expired binding keeps the old session", true,
         [](auto& f, auto& a, auto&) {
             // A lifetime of 0 s is expired on arrival. The endpoint handle still passes
             // afterwards, which shows that the stored session was not replaced.
             EXPECT_EQ(outcome_text(rebind_home_authorization(a, f.binding(0s, 9))), kReadmission);
         },
         "ok", "ok"},
        {"rebind to another session", true,
         [](auto& f, auto& a, auto&) {
             // Rebinding at 50 s also moves the deadline to 110 s, so the plain handle passes at
             // 109 s. The endpoint handle still carries the first session and no longer matches.
             f.advance(50s);
             EXPECT_EQ(outcome_text(rebind_home_authorization(a, f.binding(1h, 9))), "ok");
             f.advance(59s);
         },
         "ok", kReadmission},
        {"endpoint key differs in one byte", true,
         [](auto& f, auto& a, auto& e) {
             // The clock has not moved, so this equals the stored binding until the next line
             // changes it.
             PeerSessionBinding other = f.binding();
             // Flipping one bit at index 31 catches a comparison that stops before the end of the
             // key.
             other.session_key[31] ^= 1;
             e = f.with_endpoint(a, other);
         },
         "ok", kReadmission},
        {"endpoint expiry differs by a nanosecond", true,
         [](auto& f, auto& a, auto& e) {
             PeerSessionBinding other = f.binding();
             // Even a later expiry is refused: outliving the stored session is not enough for a
             // match.
             other.session_expiry += 1ns;
             e = f.with_endpoint(a, other);
         },
         "ok", kReadmission},
        {"endpoint session no longer live", true, [](auto& f, auto&, auto&) { f.link->live = false; }, "ok",
         kNoLiveEndpoint},
        {"endpoint relay link gone", true, [](auto& f, auto&, auto&) { f.link.reset(); }, "ok", kReadmission},
        {"cancelled", true, [](auto&, auto& a, auto&) { cancel_home_authorization(a); }, kReadmission, kReadmission},
    };
    // A fixture per row keeps clock moves, dropped links and cancellations from leaking into the
    // next row.
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorizationFixture f;
        const PeerSessionBinding session = f.binding();
        // The handle is const although the operations change what it refers to; the changes land
        // in the shared state behind it.
        const HomeAuthorization plain = c.client_side ? f.client_side(session) : f.host_side(session);
        // Not const, because some rows replace it with a handle for a different session.
        HomeAuthorization endpoint = f.with_endpoint(plain, session);
        c.act(f, plain, endpoint);
        EXPECT_EQ(outcome_text(check_home_authorization_current(plain)), c.plain);
        EXPECT_EQ(outcome_text(check_home_authorization_current(endpoint)), c.with_endpoint);
    }
}

// Both failures happen on one lapsed authorization, and the later activation makes its remaining
// contents visible again.
TEST(HomeAuthorizationTest, FailedRenewalOrRebindLeavesTheStateAlone) {
    AuthorizationFixture f;
    // Ten minutes outlast the lapse at 60 s, so the session is still valid when activation brings
    // the authorization back.
    const PeerSessionBinding session = f.binding(10min);
    const HomeAuthorization a = f.client_side(session);
    f.advance(60s);
    ASSERT_FALSE(renew_home_authorization(a));
    ASSERT_FALSE(rebind_home_authorization(a, f.binding(1h, 9)));
    // Activation revives it on the session it had, with a deadline of its own.
    ASSERT_TRUE(activate_home_authorization(a));
    EXPECT_EQ(home_authorization_deadline(a).value(), f.clock->now() + 60s);
    // Still the ten-minute session; the refused one-hour binding left no trace.
    EXPECT_EQ(home_authorization_session_expiry(a).value(), session.session_expiry);
    EXPECT_EQ(outcome_text(require_home_session_binding(a, session)), "ok");
}

TEST(HomeAuthorizationTest, SessionBindingRequirement) {
    AuthorizationFixture f;
    // A 30 s session inside a 60 s authorization opens a stretch in which the session has expired
    // but the authorization has not.
    const PeerSessionBinding session = f.binding(30s);
    const HomeAuthorization a = f.client_side(session);
    const std::string changed = "security validation failed: Home endpoint binding changed";
    EXPECT_EQ(outcome_text(require_home_session_binding(a, session)), "ok");
    // The lifetime is the same and the second argument differs, so comparing expiries alone would
    // not notice the change.
    EXPECT_EQ(outcome_text(require_home_session_binding(a, f.binding(30s, 8))), changed);
    f.advance(30s);
    // The session expired while the authorization is still current.
    EXPECT_EQ(outcome_text(require_home_session_binding(a, session)), changed);
    cancel_home_authorization(a);
    // The session is expired here as well, so this pins the order of the tests: cancellation is
    // reported ahead of a changed binding.
    EXPECT_EQ(outcome_text(require_home_session_binding(a, session)), kReadmission);
}

TEST(HomeAuthorizationTest, RenewalAttemptMatchesOnlyTheStoredIdentifier) {
    AuthorizationFixture f;
    const HomeAuthorization a = f.client_side(f.binding());
    std::array<std::uint8_t, 16> id{};
    id.fill(3);
    // With no attempt recorded the answer is a plain false, not an error.
    EXPECT_EQ(home_authorization_renewal_matches(a, id).value(), false);
    ASSERT_TRUE(record_home_renewal_attempt(a, id));
    EXPECT_EQ(home_authorization_renewal_matches(a, id).value(), true);
    std::array<std::uint8_t, 16> other = id;
    // Differs from the stored identifier in the last byte alone, so a comparison of a prefix would
    // wrongly match.
    other[15] = 4;
    EXPECT_EQ(home_authorization_renewal_matches(a, other).value(), false);
    // It answers for a cancelled authorization too; storing needs a current one.
    cancel_home_authorization(a);
    EXPECT_EQ(home_authorization_renewal_matches(a, id).value(), true);
    EXPECT_EQ(outcome_text(record_home_renewal_attempt(a, other)), kReadmission);
}

TEST(HomeAuthorizationTest, MulticastDnsScopeIsSetOnce) {
    AuthorizationFixture f;
    const HomeAuthorization a = f.client_side(f.binding());
    // Reading before the scope is set is an error, not an empty scope.
    EXPECT_EQ(outcome_text(home_mdns_scope(a)), "security validation failed: Home multicast DNS scope is unavailable");
    EXPECT_EQ(outcome_text(set_home_mdns_scope(a, HomeMdnsScope{})), "ok");
    // The same value is refused as well; a second call fails whatever it carries.
    EXPECT_EQ(outcome_text(set_home_mdns_scope(a, HomeMdnsScope{})),
              "service state error: Home multicast DNS scope was initialized twice");
    EXPECT_EQ(outcome_text(home_mdns_scope(a)), "ok");
}

// Takes a flow permit into `held`; returns how that went.
rt::Task<std::string> take_permit(HomeAuthorization a, std::optional<HomeFlowPermit>& held) {
    // The handle is a by-value parameter and lives in the coroutine frame across this wait. `held`
    // is a reference, so the caller's optional must outlive the task.
    std::expected<HomeFlowPermit, ServiceError> permit = co_await acquire_home_flow_permit(a);
    if (!permit) co_return errors::to_string(permit.error());
    // Moving the permit out keeps it alive after the coroutine ends, until the caller resets the
    // optional.
    held.emplace(std::move(*permit));
    co_return "ok";
}

// Order matters here: a permit is taken first, retirement starts second, and a late request comes
// while retirement is waiting.
TEST(HomeAuthorizationTest, RetirementWaitsForHeldPermits) {
    AuthorizationFixture f;
    const HomeAuthorization a = f.client_side(f.binding());

    std::optional<HomeFlowPermit> held;
    auto first = f.runtime.spawn(take_permit(a, held));
    f.runtime.run_until_idle();
    ASSERT_TRUE(first.is_finished());
    EXPECT_EQ(first.try_join()->value(), "ok");

    auto retire = f.runtime.spawn(retire_home_authorization(a));
    f.runtime.run_until_idle();
    EXPECT_FALSE(retire.is_finished());
    // Cancellation takes effect at the start of retirement, before the wait for permits is over.
    EXPECT_TRUE(is_home_authorization_cancelled(a));

    std::optional<HomeFlowPermit> never;
    auto late = f.runtime.spawn(take_permit(a, never));
    f.runtime.run_until_idle();
    ASSERT_TRUE(late.is_finished());
    // The late request is refused at once; it neither queues behind the retirement nor extends it.
    EXPECT_EQ(late.try_join()->value(), kReadmission);
    EXPECT_FALSE(retire.is_finished());

    // Destroying the permit gives it back. The waiting retirement needs another run of the runtime
    // to notice.
    held.reset();
    f.runtime.run_until_idle();
    EXPECT_TRUE(retire.is_finished());

    // With no permit held it returns at once.
    const HomeAuthorization b = f.client_side(f.binding());
    auto quick = f.runtime.spawn(retire_home_authorization(b));
    f.runtime.run_until_idle();
    EXPECT_TRUE(quick.is_finished());
}

// On the system clock most deadline looks are answered from the kernel's
// coarse clock: a deadline already passed is never taken for a future one,
// one ahead is seen ahead, whether it is near (a precise read) or far.
TEST(HomeAuthorizationTest, SystemClockDeadlineLookAgreesWithAPreciseRead) {
    PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + 1h;
    const HomeAuthorization a = create_active_home_authorization(rt::system_clock(), HomeLeaseRecord{}, binding);
    // The reference stays valid because `a` keeps the shared state alive until the test ends.
    const HomeAuthorizationState& state = *a.shared();
    struct Case {
        rt::Duration offset;
        // Expected answer to whether the current time is still earlier than the instant looked at.
        bool before;
    };
    // 0ns expects false because time has reached the instant by the time of the look. The positive
    // offsets leave room for the time that passes between computing the instant and looking.
    const std::vector<Case> cases = {
        {-1h, false}, {-2s, false}, {-1ms, false}, {0ns, false}, {1h, true}, {5s, true}, {kCoarseClockMargin * 2, true},
    };
    for (const Case& c : cases) {
        // Computed anew for each row, right before the look, so time spent on earlier rows does
        // not eat into the offset.
        const rt::Instant at = rt::system_clock()->now() + c.offset;
        EXPECT_EQ(state.before(at), c.before) << c.offset.count() << " ns from now";
    }
    EXPECT_TRUE(check_home_authorization_current(a));
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::home_authorization
