// The headless service run over scripted native Home sessions and gateway
// services on a manual clock: what a headless configuration may not hold,
// the readmission waits between sessions as the clock sees them, which
// endings of a session end the service, and a stop (SIGTERM to this
// process, through the run's own signal watch) during a wait or a session.
#include "mesh_vpn/service/headless/home_readmission_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::headless {
namespace {

namespace rt = platform::runtime;
namespace readmission = native_home::readmission;
namespace session = native_home::session;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using std::chrono::seconds;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kServiceTarget = "mesh_vpn::service";

ServiceError home_unavailable() {
    return ServiceError{ServiceError::HomeUnavailable{}};
}
ServiceError connection_timeout() {
    return ServiceError{ServiceError::ConnectionTimeout{"relay.test:443"}};
}
// The detail text is fixed, so a scripted ending and the expected result built from the same
// refusal compare equal as strings.
ServiceError rejected(HomeAdmissionRefusal reason) {
    return ServiceError{ServiceError::HomeRejected{reason, "refused by the host"}};
}
ServiceError rejected(HomeRefusalKind kind) {
    return rejected(HomeAdmissionRefusal(kind));
}
// An error that the service does not answer with a readmission; the doubling series below uses it
// as its last ending.
ServiceError state(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// The smallest client configuration these tests start a Home session with. Removing home_client
// from it gives the configuration that the real session refuses.
config::AppConfig home_client_config() {
    config::AppConfig config;
    config.mode = config::VpnMode::client;
    config.gateway_identity = std::string(43, 'h');
    config.home_client = mesh_vpn::home::HomeClientProfile{};
    return config;
}

// One scripted session: how long it ran once established (none: it never
// ran) and how it ends (none: success).
struct ScriptedSession {
    // Without a value the session is not marked as established and adds no traffic, which is how a
    // failure before the connection looks to the service.
    std::optional<seconds> ran_for;
    std::optional<ServiceError> error;
};

// What the scripted sessions and gateways saw.
struct Script {
    // Shared with the service through its parts, so session lengths and readmission waits lie on
    // one timeline and can be compared exactly.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::vector<ScriptedSession> sessions;
    std::vector<rt::Instant> session_starts;
    std::vector<rt::Instant> session_ends;
    // Filled by sessions and by the gateway alike, before either changes anything, so it shows
    // what the service itself had put on the hub.
    std::vector<std::string> statuses_at_start;
    // Raised from inside the next session, once it runs.
    bool stop_in_session = false;
    std::size_t seed_loads = 0;
    std::size_t gateway_runs = 0;
    std::optional<ServiceError> seed_error;
    std::optional<ServiceError> gateway_error;
};

// Lets every ready task run.
rt::Task<void> settle() {
    // A fixed number of turns, because a task may need several to pass a result on through the
    // coroutines that await it. Too few would let the caller move the clock before the service has
    // reached its next wait.
    for (int i = 0; i < 64; ++i)
        co_await rt::yield_now();
}

// A stop from outside, as an interrupt would come, once the run's signal
// watch listens (it registers on its first turn).
rt::Task<void> send_stop(platform::logging::TestSink& sink) {
    // Bounded, so a watch that does not come up becomes a test failure and not an endless loop.
    // The log is polled because the watch announces itself there.
    for (int i = 0; i < 1000 && sink.count(kServiceTarget, run::kSignalsWatchedText) == 0; ++i)
        co_await rt::yield_now();
    // Without the watch, the signal would end this test process.
    if (sink.count(kServiceTarget, run::kSignalsWatchedText) != 1u) {
        ADD_FAILURE() << "the signal watch never listened";
        co_return;
    }
    ::kill(::getpid(), SIGTERM);
}

// Stands in for the real session. The script and the request are taken by value, so they live in
// the coroutine's frame across its waits; the sink is a plain pointer and must outlive the run.
rt::Task<Result> scripted_session(std::shared_ptr<Script> script, platform::logging::TestSink* sink,
                                  session::NativeHomeSessionRequest request) {
    // Taken before the push below, so the first session gets index 0 and reads the first entry of
    // the script.
    const std::size_t index = script->session_starts.size();
    script->session_starts.push_back(script->clock->now());
    script->statuses_at_start.push_back(telemetry::read_status_snapshot(*request.status_hub).status_text);
    EXPECT_TRUE(request.config.home_client.has_value());
    EXPECT_EQ(request.seed_relays, (std::vector<std::string>{"relay.test:443"}));
    // One session too many ends with a State error, which stops the service, so a wrong
    // readmission shows up as a failure and not as a long loop.
    if (index >= script->sessions.size()) {
        ADD_FAILURE() << "a session beyond the script";
        co_return std::unexpected(state("beyond the script"));
    }
    const ScriptedSession scripted = script->sessions[index];
    if (scripted.ran_for) {
        // The established time is what lets the service tell a run from a failed start and measure
        // how long it lasted, so it comes from the same manual clock.
        session::mark_session_established(*request.established, script->clock->now());
        // The first numbers, 3 sent and 2 received, return in the final "VPN stopped" event,
        // summed over the sessions that ran.
        telemetry::add_sent_traffic(*request.status_hub, 3, 300);
        telemetry::add_received_traffic(*request.status_hub, 2, 200);
        if (script->stop_in_session) {
            co_await send_stop(*sink);
            // Waits for the service to pass the stop on, without a timer: if the signal did not
            // reach this session, the scripted run time could not end it and hide that.
            co_await request.cancellation.cancelled();
        } else {
            co_await script->clock->sleep(*scripted.ran_for);
        }
    }
    // Recorded right before the result is handed back, so the distance to the next session's start
    // is the readmission wait alone.
    script->session_ends.push_back(script->clock->now());
    if (scripted.error) co_return std::unexpected(*scripted.error);
    co_return Result{};
}

// Plays the gateway service: it notes the status it found, and either ends at once or, for a stop
// test, holds on until its shutdown token is cancelled.
rt::Task<Result> scripted_gateway(std::shared_ptr<Script> script, platform::logging::TestSink* sink,
                                  HeadlessGatewayRun run) {
    ++script->gateway_runs;
    script->statuses_at_start.push_back(telemetry::read_status_snapshot(*run.hub).status_text);
    EXPECT_EQ(run.seed_relays, (std::vector<std::string>{"relay.test:443"}));
    if (script->stop_in_session) {
        co_await send_stop(*sink);
        co_await run.shutdown.cancelled();
    }
    if (script->gateway_error) co_return std::unexpected(*script->gateway_error);
    co_return Result{};
}

// Wires the script into the service. The callbacks share ownership of the script but hold just a
// pointer to the sink, which the test must keep alive until the service has ended.
HeadlessServiceParts scripted_parts(const std::shared_ptr<Script>& script, platform::logging::TestSink& sink) {
    HeadlessServiceParts parts;
    parts.clock = script->clock;
    // A plain lambda that calls a coroutine function, not a coroutine itself: its captures are
    // copied into parameters, so the session does not depend on the lambda object after the call.
    parts.run_session = [script, sink = &sink](session::NativeHomeSessionRequest request) {
        return scripted_session(script, sink, std::move(request));
    };
    parts.run_gateway = [script, sink = &sink](HeadlessGatewayRun run) {
        return scripted_gateway(script, sink, std::move(run));
    };
    parts.seed_relays = [script]() -> std::expected<std::vector<std::string>, ServiceError> {
        ++script->seed_loads;
        // Returned on each load for as long as it is set, not just the first time.
        if (script->seed_error) return std::unexpected(*script->seed_error);
        return std::vector<std::string>{"relay.test:443"};
    };
    return parts;
}

// Runs the service to its end, moving the manual clock to the next wake
// whenever every task waits.
Result run_service(config::AppConfig config, HeadlessServiceParts parts, rt::ManualClock& clock) {
    rt::Runtime runtime(rt::Runtime::current_thread("headless-test"));
    // This lambda is a coroutine with reference captures. That holds because the closure is a
    // temporary that lives until block_on returns; storing the task and running it later would
    // leave the captures dangling.
    auto ended = runtime.block_on([&]() -> rt::Task<Result> {
        auto service = rt::spawn(readmit_home_service(std::move(config), std::move(parts)));
        // A limit on turns, not on time: a service that hangs fails the test below instead of
        // blocking the whole test program.
        for (int turn = 0; turn < 10000; ++turn) {
            // Must come before the clock is read: a wait counts as the next wake only once the
            // service or session has reached its sleep.
            co_await settle();
            // Empty while the service still runs. Once it holds something there are two layers:
            // whether the task itself completed, and inside that the service's own result, which
            // is what the caller gets.
            if (auto joined = service.try_join()) {
                if (!joined->has_value()) ADD_FAILURE() << "the service task failed";
                co_return joined->has_value() ? std::move(**joined) : Result{};
            }
            // Jumps exactly to the earliest wake, without overshoot, which is why the tests can
            // compare waits for equality. For a first session of 120 s the clock goes from 0 to
            // 120 s, then to 121 s after a wait of 1000 ms. With no sleeper it stays put and the
            // loop just gives the tasks more turns.
            if (auto wake = clock.next_wake()) clock.advance(*wake - clock.now());
        }
        ADD_FAILURE() << "the service did not end";
        service.abort();
        co_return Result{};
    }());
    EXPECT_TRUE(ended.has_value());
    // A runtime that failed is already reported above; the empty result just gives the caller
    // something to return.
    return ended ? *ended : Result{};
}

// Collects the logged waits in order and, on the way, checks that each such event is a warning
// that names the error behind it.
std::vector<std::int64_t> readmission_delays_ms(const platform::logging::TestSink& sink) {
    std::vector<std::int64_t> delays;
    for (const auto& event : sink.events()) {
        if (event.target != readmission::kReadmissionLogTarget || event.message != readmission::kReadmittingMessage)
            continue;
        EXPECT_EQ(event.level, platform::logging::Level::warn);
        EXPECT_TRUE(event.field("error").has_value());
        // A missing field becomes -1, which matches no expected delay, so the comparison in the
        // test fails and shows it.
        delays.push_back(std::stoll(event.field("delay_ms").value_or("-1")));
    }
    return delays;
}

// Returns the event itself, so callers can check its fields or its absence, and fails the test if
// it was logged more than once.
std::optional<platform::logging::CapturedEvent> stopped_event(const platform::logging::TestSink& sink) {
    std::optional<platform::logging::CapturedEvent> found;
    for (const auto& event : sink.events()) {
        if (event.target == kServiceTarget && event.message == kVpnStoppedText) {
            EXPECT_FALSE(found.has_value()) << "\"VPN stopped\" logged twice";
            found = event;
        }
    }
    return found;
}

// ---- What may not run headless ----------------------------------------------

struct RefusedSection {
    const char* name;
    // A plain function pointer, so the rows can use lambdas as long as they capture nothing.
    void (*add)(config::AppConfig&);
};

class HeadlessGatewayRefusal : public ::testing::TestWithParam<RefusedSection> {};

TEST_P(HeadlessGatewayRefusal, EndsBeforeAnythingStarts) {
    platform::logging::TestSink sink;
    auto script = std::make_shared<Script>();
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;
    // Adds one section to an otherwise bare gateway configuration, so each row shows that its
    // section alone is enough for the refusal.
    GetParam().add(config);

    const Result result = run_service(config, scripted_parts(script, sink), *script->clock);
    ASSERT_FALSE(result.has_value());
    // Fatal, since std::get on the next line throws if the error is of another kind.
    ASSERT_TRUE(result.error().is<ServiceError::Config>());
    EXPECT_EQ(std::get<ServiceError::Config>(result.error().kind).text, kHostsRunInApplicationText);
    // These counts place the refusal: it comes before the seed relays are loaded and before
    // signals are watched, and it does not log the usual "VPN stopped" ending.
    EXPECT_EQ(script->seed_loads, 0u);
    EXPECT_EQ(script->gateway_runs, 0u);
    EXPECT_FALSE(stopped_event(sink).has_value());
    EXPECT_EQ(sink.count(kServiceTarget, run::kSignalsWatchedText), 0u) << "no signal watch for a refused start";
}

INSTANTIATE_TEST_SUITE_P(
    Sections, HeadlessGatewayRefusal,
    ::testing::Values(
        RefusedSection{"HomeClient", [](config::AppConfig& c) { c.home_client = mesh_vpn::home::HomeClientProfile{}; }},
        RefusedSection{"HomeHost", [](config::AppConfig& c) { c.home_host = mesh_vpn::home::HostHomePolicy{}; }},
        RefusedSection{"KorVane", [](config::AppConfig& c) { c.kor_vane = config::KorvaneHostConfig{}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The real session, ending before it ever ran: a client configuration
// without a Home client profile (refused before anything is contacted), or
// no Korvane VPN service at the socket. Neither is readmitted, and the run
// ends the normal way.
struct FirstStartCase {
    const char* name;
    bool home_client;
    // The debug form of the error, which also names its kind, so a Config error cannot pass for a
    // NativeHome one with similar text.
    std::string expected;
};

class HeadlessFirstStart : public ::testing::TestWithParam<FirstStartCase> {};

TEST_P(HeadlessFirstStart, EndsTheServiceWithoutReadmission) {
    platform::logging::TestSink sink;
    auto script = std::make_shared<Script>();
    HeadlessServiceParts parts = scripted_parts(script, sink);
    // Clears the scripted session so that the service falls back to the real one; the clock and
    // the seed relays stay scripted.
    parts.run_session = nullptr;
    // The folder is not created, so nothing can listen at the socket path inside it. The process
    // id keeps parallel test processes apart.
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("korvane-headless-" + std::to_string(::getpid()));
    parts.helper = home_helper::records::HelperEndpoint{(folder / "missing-helper.sock").string(), 0};
    config::AppConfig config = home_client_config();
    if (!GetParam().home_client) config.home_client.reset();

    const Result result = run_service(config, std::move(parts), *script->clock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(errors::debug_form(result.error()), GetParam().expected);
    // Together these tell this ending from the refused gateway above: no readmission is announced,
    // yet "VPN stopped" is logged, because the service had already started.
    EXPECT_TRUE(readmission_delays_ms(sink).empty());
    EXPECT_TRUE(stopped_event(sink).has_value());
}

INSTANTIATE_TEST_SUITE_P(Sessions, HeadlessFirstStart,
                         ::testing::Values(FirstStartCase{"NoHomeClientProfile", false,
                                                          "Config(\"" + std::string(session::kRequiresHomeClientText) +
                                                              "\")"},
                                           FirstStartCase{"NoVpnService", true, "NativeHome(HelperUnavailable)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The gateway service --------------------------------------------------------

struct GatewayCase {
    const char* name;
    std::optional<ServiceError> seed_error;
    std::optional<ServiceError> gateway_error;
    // How often the gateway must have been run: 1, or 0 when the seed relays already failed.
    std::size_t gateway_runs;
};

class HeadlessGateway : public ::testing::TestWithParam<GatewayCase> {};

// The gateway's result is the service's; a seed list that cannot be read
// ends it before the gateway runs, after the normal ending.
TEST_P(HeadlessGateway, ResultIsTheGatewaysAfterTheSeedRelays) {
    platform::logging::TestSink sink;
    auto script = std::make_shared<Script>();
    script->seed_error = GetParam().seed_error;
    script->gateway_error = GetParam().gateway_error;
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;

    const Result result = run_service(config, scripted_parts(script, sink), *script->clock);
    // The seed error takes precedence, because the gateway is not reached after it.
    const std::optional<ServiceError> expected =
        GetParam().seed_error ? GetParam().seed_error : GetParam().gateway_error;
    if (expected) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(errors::to_string(result.error()), errors::to_string(*expected));
    } else {
        EXPECT_TRUE(result.has_value());
    }
    EXPECT_EQ(script->seed_loads, 1u);
    EXPECT_EQ(script->gateway_runs, GetParam().gateway_runs);
    if (GetParam().gateway_runs) {
        // The gateway must find the status of the loading step still on the hub. The check is
        // skipped when it did not run, as nothing was recorded then.
        EXPECT_EQ(script->statuses_at_start, (std::vector<std::string>{std::string(kLoadingRelaysText)}));
    }
    EXPECT_TRUE(stopped_event(sink).has_value());
    EXPECT_TRUE(readmission_delays_ms(sink).empty()) << "a gateway is never readmitted";
}

INSTANTIATE_TEST_SUITE_P(Endings, HeadlessGateway,
                         ::testing::Values(GatewayCase{"Success", std::nullopt, std::nullopt, 1},
                                           GatewayCase{"GatewayFails", std::nullopt, home_unavailable(), 1},
                                           GatewayCase{"SeedRelaysUnreadable",
                                                       ServiceError{ServiceError::Config{"seed relays unreadable"}},
                                                       std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Readmission over scripted sessions -----------------------------------------

struct ReadmissionCase {
    // A row with n sessions lists n - 1 delays, one for each gap between them; the test checks
    // this for the row as well.
    const char* name;
    std::vector<ScriptedSession> sessions;
    // The waits between sessions, in milliseconds.
    std::vector<std::int64_t> delays_ms;
    // The service's end: none for success.
    std::optional<ServiceError> result;
};

class HeadlessReadmission : public ::testing::TestWithParam<ReadmissionCase> {};

TEST_P(HeadlessReadmission, WaitsThePolicysDelaysOnTheClock) {
    platform::logging::TestSink sink;
    auto script = std::make_shared<Script>();
    script->sessions = GetParam().sessions;

    const Result result = run_service(home_client_config(), scripted_parts(script, sink), *script->clock);
    if (GetParam().result) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(errors::to_string(result.error()), errors::to_string(*GetParam().result));
    } else {
        EXPECT_TRUE(result.has_value()) << errors::to_string(result.error());
    }

    EXPECT_EQ(readmission_delays_ms(sink), GetParam().delays_ms);
    // Each next session starts exactly the logged delay after the last one
    // ended, with the restoring status shown.
    ASSERT_EQ(script->session_starts.size(), GetParam().sessions.size());
    ASSERT_EQ(script->session_ends.size(), GetParam().sessions.size());
    ASSERT_EQ(GetParam().delays_ms.size() + 1, GetParam().sessions.size());
    // Starts at 1, since the first session has no wait before it. In "LongRunResets" session 0
    // ends at 10 s and session 1 must start at 11 s, which is delays_ms[0] = 1000.
    for (std::size_t i = 1; i < script->session_starts.size(); ++i) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(script->session_starts[i] -
                                                                        script->session_ends[i - 1])
                      .count(),
                  GetParam().delays_ms[i - 1])
            << "before session " << i;
        EXPECT_EQ(script->statuses_at_start[i], readmission::kRestoringHomeText);
    }
    const auto stopped = stopped_event(sink);
    ASSERT_TRUE(stopped.has_value());
    bool any_ran = false;
    for (const auto& s : GetParam().sessions)
        any_ran = any_ran || s.ran_for.has_value();
    if (any_ran) {
        // The hub keeps counting across sessions, so the totals grow with those that ran. All six
        // of "LongRunResets" did, which gives 18 sent and 12 received; "DoublingToTheCap" has one,
        // which gives 3 and 2.
        const std::size_t ran =
            static_cast<std::size_t>(std::count_if(GetParam().sessions.begin(), GetParam().sessions.end(),
                                                   [](const ScriptedSession& s) { return s.ran_for.has_value(); }));
        EXPECT_EQ(stopped->field("sent"), std::to_string(3 * ran));
        EXPECT_EQ(stopped->field("received"), std::to_string(2 * ran));
    } else {
        EXPECT_EQ(stopped->field("sent"), "0");
    }
    EXPECT_EQ(stopped->field("dropped"), "0");
}

// A session that was established and lasted this long; std::nullopt as the error makes it end with
// success.
ScriptedSession ran(seconds for_, std::optional<ServiceError> error) {
    return ScriptedSession{for_, std::move(error)};
}
// Takes an error and not an optional, so a row cannot script a session that never ran and yet
// succeeded.
ScriptedSession never_ran(ServiceError error) {
    return ScriptedSession{std::nullopt, std::move(error)};
}

// The waits follow from the position in the series, not from which readmittable error ended the
// session. From 1000 ms they double to 16000, and the next step, 32000, is cut to 30000. In
// "LongRunResets" three runs of 10 s give 1000, 2000 and 4000, the run of 60 s brings back 1000,
// and the run of 59 s continues with 2000. Access denied, an invalid renewal and a success end the
// service with no further wait.
INSTANTIATE_TEST_SUITE_P(
    Sessions, HeadlessReadmission,
    ::testing::Values(
        // Two minutes of running, then sessions that keep failing before
        // they run: the series doubles up to its cap.
        ReadmissionCase{
            "DoublingToTheCap",
            {ran(seconds(120), home_unavailable()), never_ran(home_unavailable()), never_ran(connection_timeout()),
             never_ran(home_unavailable()), never_ran(ServiceError{ServiceError::HomeReadmissionRequired{}}),
             never_ran(ServiceError{ServiceError::RelayReadinessTimeout{"no relay"}}), never_ran(home_unavailable()),
             never_ran(state("given up"))},
            {1000, 2000, 4000, 8000, 16000, 30000, 30000},
            state("given up")},
        // A run of 60 s starts the series again; 59 s does not.
        ReadmissionCase{
            "LongRunResets",
            {ran(seconds(10), home_unavailable()), ran(seconds(10), home_unavailable()),
             ran(seconds(10), home_unavailable()), ran(seconds(60), home_unavailable()),
             ran(seconds(59), connection_timeout()), ran(seconds(5), rejected(HomeRefusalKind::InvalidRenewal))},
            {1000, 2000, 4000, 1000, 2000},
            rejected(HomeRefusalKind::InvalidRenewal)},
        // The first session never ran: nothing to restore.
        ReadmissionCase{"FirstSessionNeverRan", {never_ran(home_unavailable())}, {}, home_unavailable()},
        ReadmissionCase{
            "StalePolicyReadmitsAccessDeniedEnds",
            {ran(seconds(5), rejected(HomeRefusalKind::StalePolicy)),
             ran(seconds(5),
                 rejected(HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed)))},
            {1000},
            rejected(HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed))},
        ReadmissionCase{"InvalidRenewalEnds",
                        {ran(seconds(120), rejected(HomeRefusalKind::InvalidRenewal))},
                        {},
                        rejected(HomeRefusalKind::InvalidRenewal)},
        ReadmissionCase{"SessionEndsWithoutError",
                        {ran(seconds(5), home_unavailable()), ran(seconds(5), std::nullopt)},
                        {1000},
                        std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A stop from outside --------------------------------------------------------

// SIGTERM while the service waits to readmit: success, no further session,
// "VPN stopped".
TEST(HeadlessStop, DuringTheReadmissionWaitIsSuccess) {
    // Debug has to be let through: the event checked at the end is logged at that level, and its
    // count of 0 would mean nothing if the sink dropped it.
    platform::logging::TestSink sink{"mesh_vpn::service=debug,mesh_vpn::native_home=debug"};
    auto script = std::make_shared<Script>();
    // The second session should not start. It is scripted so that a readmission in spite of the
    // stop shows up as a second start.
    script->sessions = {ran(seconds(5), home_unavailable()), ran(seconds(5), home_unavailable())};
    HeadlessServiceParts parts = scripted_parts(script, sink);

    // Drives the service by hand, because run_service() would move the clock to the next wake and
    // so end the very wait that the stop must interrupt.
    rt::Runtime runtime(rt::Runtime::current_thread("headless-test"));
    auto ended = runtime.block_on([&]() -> rt::Task<Result> {
        auto service = rt::spawn(readmit_home_service(home_client_config(), std::move(parts)));
        // Lets the session start and fall asleep first. If the clock moved before that, the sleep
        // would be counted from 5 s and the session would not end here.
        co_await settle();
        script->clock->advance(seconds(5));
        co_await settle();
        // The session ended; the service now waits its first delay.
        EXPECT_EQ(readmission_delays_ms(sink), (std::vector<std::int64_t>{1000}));
        // The one sleeper is the readmission wait, since the session has already returned. This
        // makes sure the stop meets the service in its wait.
        EXPECT_EQ(script->clock->sleepers(), 1u);
        co_await send_stop(sink);
        // On the system clock: the manual one stays where it is, so only the
        // stop can end the wait.
        auto system = rt::system_clock();
        auto bounded = rt::timeout(*system, seconds(10), service.join());
        auto joined = co_await std::move(bounded);
        // The outer layer is empty when the 10 s ran out; the task is then aborted so that it does
        // not outlive the test's locals. The layer below tells whether the task completed.
        if (!joined) {
            service.abort();
            co_return std::unexpected(state("the stop did not end the wait"));
        }
        co_return joined->has_value() ? std::move(**joined) : std::unexpected(state("the service task failed"));
    }());
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(script->session_starts.size(), 1u);
    EXPECT_TRUE(stopped_event(sink).has_value());
    EXPECT_EQ(sink.count(kServiceTarget, kEndedAfterStopText), 0u) << "no error was pending";
}

// A stop while a session or the gateway runs, whose service then ends with
// an error (as a start cut short does): success, the error at DEBUG only.
class HeadlessStopWhileRunning : public ::testing::TestWithParam<config::VpnMode> {};

TEST_P(HeadlessStopWhileRunning, EndsWithSuccessAndLogsTheErrorAtDebug) {
    platform::logging::TestSink sink{"mesh_vpn::service=debug,mesh_vpn::native_home=debug"};
    auto script = std::make_shared<Script>();
    script->stop_in_session = true;
    // Both endings are scripted with the same error, so one body serves the client and the
    // gateway; the mode decides which of the two is used.
    script->sessions = {ran(seconds(5), state("startup cancelled"))};
    script->gateway_error = state("startup cancelled");
    config::AppConfig config = home_client_config();
    if (GetParam() == config::VpnMode::gateway) {
        // Starts from an empty configuration, because a gateway with a Home client section is
        // refused before it runs.
        config = config::AppConfig{};
        config.mode = config::VpnMode::gateway;
    }

    const Result result = run_service(config, scripted_parts(script, sink), *script->clock);
    EXPECT_TRUE(result.has_value()) << errors::to_string(result.error());
    EXPECT_TRUE(readmission_delays_ms(sink).empty());
    // Fatal, and needed for the loop: without a matching event its checks would be skipped and the
    // test would pass having checked nothing.
    ASSERT_EQ(sink.count(kServiceTarget, kEndedAfterStopText), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != kEndedAfterStopText) continue;
        EXPECT_EQ(event.level, platform::logging::Level::debug);
        EXPECT_EQ(event.field("error"), errors::to_string(state("startup cancelled")));
    }
    EXPECT_TRUE(stopped_event(sink).has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, HeadlessStopWhileRunning,
                         ::testing::Values(config::VpnMode::client, config::VpnMode::gateway), [](const auto& info) {
                             // The parameter is a bare enum without a name of its own, so the test
                             // names are chosen here.
                             return std::string(info.param == config::VpnMode::client ? "HomeClient" : "Gateway");
                         });

}  // namespace
}  // namespace korvane::mesh_vpn::service::headless
