/*
 * Checks which ended Home sessions are followed by a new admission and how long the loop waits
 * before it. A session's run time is first sorted into a backoff class; class and error then go
 * into the policy, which hands out a wait or, with an empty result, ends the loop. The tables feed
 * the pure functions directly, while play drives whole series of sessions through one policy on a
 * manual clock, so no real time passes. The policy keeps state from call to call (armed, and the
 * next delay), so the order of calls within a test is part of what is tested.
 */
#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::native_home::readmission {
namespace {

using errors::HomeAccessDenial;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using errors::ServiceError;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The text is the same for all kinds, so rows that differ in the kind alone show that the kind
// decides and not the wording.
ServiceError rejected(HomeRefusalKind kind) {
    return ServiceError{ServiceError::HomeRejected{HomeAdmissionRefusal(kind), "refused"}};
}

ServiceError host_silent() {
    return ServiceError{ServiceError::HomeUnavailable{}};
}

// The border lies at 60 whole seconds: 59.999 s counts as 59 and stays a ShortRun, 60.999 s counts
// as 60 and is a LongRun. A negative time is a ShortRun too.
TEST(ReadmissionBackoffClass, ComparesWholeSecondsOfTheRecordedRun) {
    const struct {
        // Empty means that no start was recorded. That is a class of its own and differs from a
        // run of zero length, which is a ShortRun.
        std::optional<SessionElapsed> elapsed;
        ReadmissionBackoffClass expected;
    } rows[] = {
        {std::nullopt, ReadmissionBackoffClass::NeverStarted},
        {seconds(60), ReadmissionBackoffClass::LongRun},
        {milliseconds(59'999), ReadmissionBackoffClass::ShortRun},
        {seconds(60) - nanoseconds(1), ReadmissionBackoffClass::ShortRun},
        {seconds(60) + milliseconds(999), ReadmissionBackoffClass::LongRun},
        {seconds(3600), ReadmissionBackoffClass::LongRun},
        {nanoseconds(0), ReadmissionBackoffClass::ShortRun},
        {seconds(-5), ReadmissionBackoffClass::ShortRun},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(readmission_backoff_class(row.elapsed), row.expected)
            << (row.elapsed ? std::to_string(row.elapsed->count()) + " ns" : "none");
    }
    // The numbers are pinned as well as the names, so reordering the enumerators fails here
    // although everything still compiles.
    EXPECT_EQ(static_cast<int>(ReadmissionBackoffClass::ShortRun), 0);
    EXPECT_EQ(static_cast<int>(ReadmissionBackoffClass::LongRun), 1);
    EXPECT_EQ(static_cast<int>(ReadmissionBackoffClass::NeverStarted), 2);
}

// HomeRejected stands on both sides of the table, so its type alone does not decide: StalePolicy,
// StaleSession and ReconnectRequired are readmitted, while InvalidRenewal, Busy and a denied
// device are not.
TEST(ReadmittableErrors, OnlyErrorsANewAdmissionCures) {
    const struct {
        ServiceError error;
        bool readmittable;
    } rows[] = {
        {ServiceError{ServiceError::RelayReadinessTimeout{"no relay"}}, true},
        {ServiceError{ServiceError::ConnectionTimeout{"127.0.0.1:9"}}, true},
        {host_silent(), true},
        {ServiceError{ServiceError::HomeReadmissionRequired{}}, true},
        {ServiceError{ServiceError::HomeNetworkPolicyEnded{"released"}}, true},
        {rejected(HomeRefusalKind::StalePolicy), true},
        {rejected(HomeRefusalKind::StaleSession), true},
        {rejected(HomeRefusalKind::ReconnectRequired), true},
        {rejected(HomeRefusalKind::InvalidRenewal), false},
        {rejected(HomeRefusalKind::Busy), false},
        {ServiceError{
             ServiceError::HomeRejected{HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed),
                                        "Korvane no longer allows this device on this home"}},
         false},
        {ServiceError{ServiceError::HomeRouteOverlap{}}, false},
        {ServiceError{ServiceError::Config{"Native Home requires a Home client profile"}}, false},
        {ServiceError{ServiceError::NativeHome{errors::NativeHomeUnavailable::HelperUnavailable}}, false},
        {ServiceError{ServiceError::Mesh{"relay gone"}}, false},
        {ServiceError{ServiceError::State{"stopped"}}, false},
    };
    // The rows carry no name, so the error's debug form identifies the one that failed.
    for (const auto& row : rows)
        EXPECT_EQ(is_readmittable(row.error), row.readmittable) << errors::debug_form(row.error);
}

// One ended session of a loop: when it started relative to the end of the
// previous wait (none: it never recorded a start), how long it then ran,
// its error, and the wait the policy must hand out (none: the loop ends).
struct Session {
    std::optional<seconds> started_after;
    milliseconds ran;
    ServiceError error;
    std::optional<seconds> wait;
};

// Plays sessions against one policy on a manual clock, as the loop does:
// the elapsed time is taken from the recorded start to the session's end,
// and the clock then moves by the wait.
void play(const char* name, const std::vector<Session>& sessions) {
    SCOPED_TRACE(name);
    // This clock moves by the advance calls below and by nothing else, which makes the elapsed
    // times exact to the nanosecond.
    auto clock = platform::runtime::ManualClock::create();
    ReadmissionPolicy policy;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const Session& session = sessions[i];
        SCOPED_TRACE("session " + std::to_string(i));
        std::optional<platform::runtime::Instant> start;
        if (session.started_after) {
            // The time before the start passes before the start is read, so it stays out of the
            // elapsed time: 120 s before and a run of 100 ms give 100 ms.
            clock->advance(*session.started_after);
            start = clock->now();
        }
        // The clock also moves for a session that never started; its elapsed time stays empty all
        // the same, and its class is NeverStarted.
        clock->advance(session.ran);
        std::optional<SessionElapsed> elapsed;
        if (start) elapsed = clock->now() - *start;
        const auto wait = policy.next_delay(session.error, readmission_backoff_class(elapsed));
        // This guards the two dereferences below. A failure leaves play but not the test, so the
        // next series still runs.
        ASSERT_EQ(wait.has_value(), session.wait.has_value());
        // An ending session has to be the last of its list, since entries behind it would not be
        // played.
        if (!wait) return;
        EXPECT_EQ(*wait, *session.wait);
        EXPECT_TRUE(policy.armed());
        clock->advance(*wait);
    }
}

TEST(ReadmissionPolicy, WaitsFollowTheSessionsOfOneLoop) {
    // Zero seconds is a start right after the previous wait, not a missing one. The two empty
    // values below are equal and differ in the column they are used for.
    const auto started = std::optional<seconds>(seconds(0));
    const auto never = std::optional<seconds>();
    const auto ends = std::optional<seconds>();
    // A host that keeps timing out right after each start.
    play("doubling up to 30 s", {{started, milliseconds(500), host_silent(), seconds(1)},
                                 {started, milliseconds(500), host_silent(), seconds(2)},
                                 {started, milliseconds(500), host_silent(), seconds(4)},
                                 {started, milliseconds(500), host_silent(), seconds(8)},
                                 {started, milliseconds(500), host_silent(), seconds(16)},
                                 {started, milliseconds(500), host_silent(), seconds(30)},
                                 {started, milliseconds(500), host_silent(), seconds(30)},
                                 {started, milliseconds(500), host_silent(), seconds(30)}});
    // The 61 s run is a LongRun, so the wait after it falls back to 1 s where the series would
    // have gone on to 16 s, and doubling resumes from there with 2 s.
    play("a run of 61 s starts the series again", {{started, milliseconds(100), host_silent(), seconds(1)},
                                                   {started, milliseconds(100), host_silent(), seconds(2)},
                                                   {started, milliseconds(100), host_silent(), seconds(4)},
                                                   {started, milliseconds(100), host_silent(), seconds(8)},
                                                   {started, milliseconds(61'000), host_silent(), seconds(1)},
                                                   {started, milliseconds(100), host_silent(), seconds(2)}});
    // One millisecond decides: after 59.999 s the series goes on with 2 s, after exactly 60 s it
    // is back at 1 s instead of 4 s.
    play("a run of 59.999 s continues the series", {{started, milliseconds(100), host_silent(), seconds(1)},
                                                    {started, milliseconds(59'999), host_silent(), seconds(2)},
                                                    {started, milliseconds(60'000), host_silent(), seconds(1)}});
    // Were the 120 s before the start counted, this would be a LongRun with a wait of 1 s.
    play("the start counts, not the time before it", {{started, milliseconds(100), host_silent(), seconds(1)},
                                                      {seconds(120), milliseconds(100), host_silent(), seconds(2)}});
    // The error itself is readmittable, as the first series shows; the loop ends because nothing
    // has armed the policy yet.
    play("a first session that never started ends the loop", {{never, milliseconds(100), host_silent(), ends}});
    // The first session arms the policy. From then on a NeverStarted session doubles the wait as a
    // ShortRun does.
    play("once armed, sessions that never started are readmitted",
         {{started, milliseconds(100), host_silent(), seconds(1)},
          {never, milliseconds(100), ServiceError{ServiceError::RelayReadinessTimeout{"no relay"}}, seconds(2)},
          {never, milliseconds(100), host_silent(), seconds(4)}});
    // The error is decisive whatever the class: 120 s is a LongRun, yet AccessDenied hands out no
    // wait.
    play("a long first run of a refused kind still ends the loop",
         {{started, milliseconds(120'000), rejected(HomeRefusalKind::AccessDenied), ends}});
    // An armed policy does not override a refusal either.
    play("access denied after readmissions ends the loop",
         {{started, milliseconds(100), host_silent(), seconds(1)},
          {started, milliseconds(100), rejected(HomeRefusalKind::AccessDenied), ends}});
    // Different readmittable kinds share one series, so StaleSession gets the second wait and not
    // a first one of its own.
    play("a stale policy is readmitted",
         {{started, milliseconds(100), rejected(HomeRefusalKind::StalePolicy), seconds(1)},
          {started, milliseconds(100), rejected(HomeRefusalKind::StaleSession), seconds(2)},
          {started, milliseconds(100), rejected(HomeRefusalKind::InvalidRenewal), ends}});
}

TEST(ReadmissionPolicy, AnEndingSessionLeavesTheStateAsItWas) {
    ReadmissionPolicy policy;
    EXPECT_EQ(policy.next_delay(host_silent(), ReadmissionBackoffClass::NeverStarted), std::nullopt);
    EXPECT_FALSE(policy.armed());
    // The pending delay is what the next readmission would get; a refused one must not use it up.
    EXPECT_EQ(policy.pending_delay(), seconds(1));
    ASSERT_EQ(policy.next_delay(host_silent(), ReadmissionBackoffClass::ShortRun), seconds(1));
    ASSERT_EQ(policy.next_delay(host_silent(), ReadmissionBackoffClass::ShortRun), seconds(2));
    const ServiceError config{ServiceError::Config{"bad"}};
    // After waits of 1 s and 2 s the next is 4 s. An error that ends the loop must not disarm,
    // double or reset anything.
    EXPECT_EQ(policy.next_delay(config, ReadmissionBackoffClass::ShortRun), std::nullopt);
    EXPECT_TRUE(policy.armed());
    EXPECT_EQ(policy.pending_delay(), seconds(4));
}

TEST(ReadmissionPolicy, LogsTheErrorAndTheWaitInMilliseconds) {
    // The filter lets through this one target from warn upwards, so a record under another target
    // would leave the events empty.
    platform::logging::TestSink sink("mesh_vpn::native_home::readmission=warn");
    log_readmission(host_silent(), seconds(1));
    log_readmission(ServiceError{ServiceError::ConnectionTimeout{"10.0.0.1:443"}}, seconds(30));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "mesh_vpn::native_home::readmission");
    EXPECT_EQ(events[0].level, platform::logging::Level::warn);
    EXPECT_EQ(events[0].message, "Home session ended; readmitting");
    EXPECT_EQ(events[0].field("error"), errors::to_string(host_silent()));
    // The wait is written in milliseconds without a unit: 1 s becomes 1000 and, below, 30 s
    // becomes 30000.
    EXPECT_EQ(events[0].field("delay_ms"), "1000");
    EXPECT_EQ(events[1].field("delay_ms"), "30000");
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::readmission
