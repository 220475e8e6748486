// Caller admission through the service's listener in this process, on a
// manual clock, with a stand-in systemd-logind on a private system bus.
// Callers are connections made by forked children running as other users
// (SO_PEERCRED carries their user id); root callers connect from the test
// itself. Also the local-session check on its own.
#include "mesh_vpn/home_helper/linux/caller_admission.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home_helper/linux/logind/local_session.hpp"
#include "mesh_vpn/home_helper/linux/service_listener.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/recording_home_backend.hpp"
#include "support/service_caller.hpp"
#include "support/stand_in_logind.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::home_helper::linux {
namespace {

using namespace std::chrono_literals;
using platform::logging::TestSink;
using platform::runtime::CancellationToken;
using platform::runtime::JoinHandle;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using protocol::HelperFailureKind;
using protocol::HelperReply;
using test_support::ServiceCaller;
using test_support::StandInLogind;
using test_support::StandInSession;
using test_support::wait_until;

constexpr std::string_view kTarget = "mesh_vpn::home_helper::linux";
constexpr std::string_view kUnconfirmedEvent = "Korvane VPN service could not confirm a local session";
// The user ids just below this one serve as further users; setresuid takes plain numbers, so none
// of them needs an account.
constexpr uid_t kNobody = 65534;

using Served = std::expected<void, errors::ServiceError>;

// A caller's connection, made by a forked child that runs as `uid` and
// exits once connected; uid 0 connects from this process.
ServiceCaller connect_as(uid_t uid, const std::filesystem::path& socket_path) {
    // The kernel records the peer's credentials at connect time, so a root caller needs no child:
    // the test process already runs as root.
    if (uid == 0) {
        auto [caller, error] = ServiceCaller::connect(socket_path);
        EXPECT_EQ(error, 0) << std::strerror(error);
        return std::move(caller);
    }
    ServiceCaller caller;
    // Created before the fork so that parent and child share one socket. The child connects it,
    // which fixes the child's user id as the peer, and the connection stays open after the child
    // exits because the parent still holds the descriptor.
    caller.fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // Worked out before the fork, since building it in the child could allocate memory while
    // another thread's copied lock is held.
    const auto address = records::unix_socket_address(socket_path.native());
    EXPECT_TRUE(address);
    // Only system calls in the child: this process has threads.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the child no longer has the right to
        // change its group. Exit code 1 means the switch failed, 2 that the connect did.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        ::_exit(::connect(caller.fd.get(), address->get(), address->length) == 0 ? 0 : 2);
    }
    // Waiting for the child means the connection is complete when this returns. The message prints
    // the raw wait status, so exit code 1 shows as 256 and 2 as 512.
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not connect: " << status;
    return caller;
}

// The received side of the comparisons. A connection that ended without a record reads as
// "closed", which the tests compare against directly.
std::string failure(const std::optional<std::vector<std::uint8_t>>& record) {
    return test_support::failure_line(record);
}
// The expected side of the same comparisons, built from a failure kind and its text instead of a
// received record.
std::string failure(HelperFailureKind kind, std::string_view text) {
    return test_support::failure_line(kind, text);
}

// Whether the caller is served: a Status gets its report.
bool served(ServiceCaller& caller) {
    // A refusal or a close gives false and does not fail the test by itself, so this can be polled
    // inside wait_until.
    return test_support::ask_status(caller).has_value();
}

// The service's listener with a private bus and a stand-in logind holding
// `sessions`.
struct AdmissionRun {
    // Starts the parts in the order they depend on each other: bus, logind, then the service. It
    // returns only after the ready event, so a test can connect at once without racing the
    // creation of the socket.
    explicit AdmissionRun(std::vector<StandInSession> sessions, bool logind_absent = false)
        : paths{temp.path() / "run", temp.path() / "run" / "native-policy", temp.path() / "helper.sock"} {
        // Callers of other users reach the socket through the folder.
        EXPECT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        std::string why;
        bus = test_support::PrivateBus::start(why);
        // Without a bus neither logind nor the service exists. The reason is kept for the test
        // body, which must look at `unavailable` and skip before it touches either of them.
        if (!bus) {
            unavailable = why;
            return;
        }
        logind = std::make_unique<StandInLogind>(bus->address(), std::move(sessions), logind_absent);
        // A negative result is an error number with its sign turned, hence the minus before
        // strerror.
        EXPECT_GE(logind->started(), 0) << std::strerror(-logind->started());
        service.emplace(runtime.spawn(serve_listener(paths, clock, shutdown, backend)));
        EXPECT_TRUE(wait_until([&] { return sink.count(kTarget, "Korvane VPN service ready") == 1; }));
    }
    // Shutdown is requested first, then listings still held back are answered so that no check has
    // to sit out a long delay, and only then is the service awaited. All this happens while the
    // members it uses still exist.
    ~AdmissionRun() {
        shutdown.cancel();
        if (logind) logind->answer_held();
        // Empty when the constructor returned early for want of a bus.
        if (service) {
            EXPECT_TRUE(wait_until([&] { return service->is_finished(); }));
        }
    }

    ServiceCaller connect(uid_t uid) { return connect_as(uid, paths.socket_path); }

    // The error of the one unconfirmed-session warning; nothing without one.
    std::optional<std::string> unconfirmed_warning() const {
        // Two or more warnings give nothing, just as none does, so a test that expects the warning
        // also fails when it is logged twice.
        std::optional<std::string> error;
        int seen = 0;
        for (const auto& event : sink.events()) {
            if (event.target == kTarget && event.message == kUnconfirmedEvent) {
                ++seen;
                error = event.field("error");
            }
        }
        return seen == 1 ? error : std::nullopt;
    }

    // Declared first because `paths` is built from it; being destroyed last, the folder also
    // outlasts the service that has its socket there.
    test_support::TempFolder temp;
    ServicePaths paths;
    std::string unavailable;
    std::unique_ptr<test_support::PrivateBus> bus;
    std::unique_ptr<StandInLogind> logind;
    // Time stands still until a test advances it, so a deadline cannot pass merely because the
    // machine is slow.
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<test_support::RecordingHomeBackend> backend =
        std::make_shared<test_support::RecordingHomeBackend>();
    CancellationToken shutdown;
    TestSink sink;
    // Declared after the clock, backend and sink, and therefore destroyed before them.
    Runtime runtime{Runtime::multi_thread(2, "admission-test")};
    std::optional<JoinHandle<Served>> service;
};

// Connects until a connection is served: the permits of connections that
// just ended come back once their tasks have ended.
bool served_once_permits_return(AdmissionRun& run, uid_t uid) {
    // Each attempt uses a new connection, since a refused one cannot be tried again. The
    // successful caller is closed on return too, so its own place comes free a little after this
    // call.
    return wait_until([&] {
        ServiceCaller caller = run.connect(uid);
        return served(caller);
    });
}

// The remaining defaults describe a session that qualifies: with only the user id set, its owner
// is served.
StandInSession local(uid_t uid) {
    StandInSession session;
    session.uid = uid;
    return session;
}

TEST(CallerAdmission, LogindDecidesWhoIsServed) {
    // Changes a single property of a qualifying session, so a refusal can only come from that
    // property.
    const auto with = [](auto change) {
        StandInSession session = local(kNobody);
        change(session);
        return session;
    };
    // Both refusals are NotAuthorized. This one means logind answered and no session qualified;
    // the next means the check could not be completed.
    const std::string not_local = failure(HelperFailureKind::NotAuthorized, kNotLocalSessionText);
    const std::string unconfirmed = failure(HelperFailureKind::NotAuthorized, kLocalSessionUnconfirmedText);
    struct Row {
        const char* name;
        std::vector<StandInSession> sessions;
        std::string outcome;  // empty: served
        // The exact error expected in the log. An unconfirmed row without it is held only to the
        // beginning of the text.
        std::optional<std::string> warning = std::nullopt;
        bool absent = false;
        bool slow = false;
    };
    // An unfit session is passed over when another qualifies, as "second-qualifies" shows. One
    // that cannot be read is different: "vanished" is refused although a qualifying session is
    // listed after it.
    const Row rows[] = {
        // Someone else's local session does not count.
        {"greeter", {with([](auto& s) { s.session_class = "greeter"; }), local(1000)}, not_local},
        {"unspecified-type", {with([](auto& s) { s.type = "unspecified"; })}, not_local},
        {"no-seat", {with([](auto& s) { s.seat = ""; })}, not_local},
        {"inactive", {with([](auto& s) { s.active = false; })}, not_local},
        {"remote", {with([](auto& s) { s.remote = true; })}, not_local},
        {"no-session", {}, not_local},
        {"tty", {with([](auto& s) { s.type = "tty"; })}, ""},
        {"x11", {with([](auto& s) { s.type = "x11"; })}, ""},
        {"mir", {with([](auto& s) { s.type = "mir"; })}, ""},
        {"second-qualifies", {with([](auto& s) { s.remote = true; }), local(kNobody)}, ""},
        {"vanished",
         {with([](auto& s) { s.vanished = true; }), local(kNobody)},
         unconfirmed,
         "service state error: systemd-logind is unavailable: Unknown object "
         "'/org/freedesktop/login1/session/_0'."},
        {"absent", {local(kNobody)}, unconfirmed, std::nullopt, true},
        {"slow",
         {local(kNobody)},
         unconfirmed,
         "service state error: systemd-logind did not answer in time",
         false,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new run for each row, so the counts of events, listings and sleepers start from zero.
        AdmissionRun run(row.sessions, row.absent);
        if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
        // Set before the connection, because connecting is what starts the listing.
        if (row.slow) run.logind->delay_listing(6s);
        ServiceCaller caller = run.connect(kNobody);
        if (row.slow) {
            // Both conditions matter: the question has reached logind and the check is asleep on
            // its deadline. Advancing earlier would let the deadline be set from the later time,
            // and it would then never pass.
            ASSERT_TRUE(wait_until([&] { return run.logind->listings() == 1 && run.clock->sleepers() == 1; }));
            run.clock->advance(kLocalSessionCheckLimit);
        }
        if (row.outcome.empty()) {
            EXPECT_TRUE(served(caller));
            EXPECT_EQ(run.unconfirmed_warning(), std::nullopt);
            continue;
        }
        EXPECT_EQ(failure(caller.receive()), row.outcome);
        // The refusal is the last record; the service then closes its end.
        EXPECT_EQ(failure(caller.receive()), "closed");
        if (row.outcome == unconfirmed) {
            const auto warning = run.unconfirmed_warning();
            ASSERT_TRUE(warning);
            if (row.warning) {
                EXPECT_EQ(*warning, *row.warning);
            } else {
                // rfind with position 0 tests for a prefix. What follows it is left open.
                EXPECT_EQ(warning->rfind("service state error: systemd-logind is unavailable: ", 0), 0U) << *warning;
            }
        }
    }
}

TEST(CallerAdmission, RootIsServedWithoutAskingLogind) {
    // No sessions at all: if logind were consulted, nothing there could get the caller admitted.
    AdmissionRun run({});
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    ASSERT_EQ(::geteuid(), 0U) << "the service must run as root here";
    ServiceCaller caller = run.connect(0);
    EXPECT_TRUE(served(caller));
    EXPECT_EQ(run.logind->listings(), 0);
    EXPECT_EQ(run.logind->property_reads(), 0);
}

TEST(CallerAdmission, ConnectionsWaitingForAdmissionAreLimited) {
    std::vector<StandInSession> sessions;
    // Nine users, 65526 to 65534. Eight of them fill the sixteen waiting places, two each, and the
    // ninth never has a check waiting.
    for (uid_t uid = kNobody - 8; uid <= kNobody; ++uid)
        sessions.push_back(local(uid));
    AdmissionRun run(sessions);
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    run.logind->delay_listing(60s);
    const std::string too_many = failure(HelperFailureKind::Busy, kTooManyPendingText);

    // Two of one user wait for logind; the third is turned away.
    std::vector<ServiceCaller> pending;
    pending.push_back(run.connect(kNobody));
    pending.push_back(run.connect(kNobody));
    // Both checks must be under way before the third connection, or it might take a place itself.
    ASSERT_TRUE(wait_until([&] { return run.logind->listings() == 2; }));
    std::vector<ServiceCaller> refused;
    // Kept open on purpose: a refusal lasts its grace period only while its caller stays.
    refused.push_back(run.connect(kNobody));
    EXPECT_EQ(failure(refused.back().receive()), too_many);

    // Sixteen wait in all; the 17th is turned away although its user has none waiting.
    for (uid_t uid = kNobody - 7; uid < kNobody; ++uid) {
        // Seven users with two each add 14 to the 2 already waiting, which makes 16.
        pending.push_back(run.connect(uid));
        pending.push_back(run.connect(uid));
    }
    // Each check (whether its job runs or waits for a thread) and each
    // refusal's grace period sleeps on the clock.
    ASSERT_TRUE(wait_until([&] { return run.clock->sleepers() == pending.size() + refused.size(); }));
    // The wait has just seen 17 sleepers, sixteen checks and one refusal, so no place is left when
    // this caller arrives.
    refused.push_back(run.connect(kNobody - 8));
    EXPECT_EQ(failure(refused.back().receive()), too_many);

    // Refusals whose callers keep their end open last their grace period;
    // with eight of them under way, a further caller is closed without a reply.
    while (refused.size() < kMaxRefusals) {
        refused.push_back(run.connect(kNobody - 8));
        EXPECT_EQ(failure(refused.back().receive()), too_many);
    }
    ServiceCaller dropped = run.connect(kNobody - 8);
    EXPECT_EQ(failure(dropped.receive()), "closed");

    // Once the refused callers leave and the checks give up, every permit is back.
    refused.clear();
    // Closing the callers' ends is enough to finish the eight refusals; the clock has not moved
    // yet.
    ASSERT_TRUE(wait_until([&] { return run.clock->sleepers() == 16; }));
    // All sixteen checks began at the same clock time, so one step ends them together.
    run.clock->advance(kLocalSessionCheckLimit);
    for (auto& caller : pending)
        EXPECT_EQ(failure(caller.receive()), failure(HelperFailureKind::NotAuthorized, kLocalSessionUnconfirmedText));
    pending.clear();
    run.logind->answer_held();
    EXPECT_TRUE(served_once_permits_return(run, kNobody));
    EXPECT_TRUE(served_once_permits_return(run, kNobody - 8));
}

TEST(CallerAdmission, SessionsAreLimitedPerUserAndInAll) {
    std::vector<StandInSession> sessions;
    for (uid_t uid = kNobody - 3; uid <= kNobody; ++uid)
        sessions.push_back(local(uid));
    AdmissionRun run(sessions);
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    const std::string limit = failure(HelperFailureKind::Busy, kConnectionLimitText);

    std::vector<ServiceCaller> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(run.connect(kNobody));
        // Served before the next one connects, so the sessions are counted one at a time.
        ASSERT_TRUE(served(open.back()));
    }
    {
        ServiceCaller fifth = run.connect(kNobody);
        EXPECT_EQ(failure(fifth.receive()), limit);
    }
    for (uid_t uid = kNobody - 3; uid < kNobody; ++uid) {
        for (int i = 0; i < 4; ++i) {
            open.push_back(run.connect(uid));
            ASSERT_TRUE(served(open.back()));
        }
    }
    {
        // Root needs no logind session and has none of its own sessions open, so only the total of
        // 4 x 4 = 16 can refuse it.
        ServiceCaller seventeenth = run.connect(0);
        EXPECT_EQ(failure(seventeenth.receive()), limit);
    }
    // The sessions already running are unaffected; a session that ends
    // gives its place back (to the same user or another).
    EXPECT_TRUE(served(open.front()));
    // Drops one of the first user's sessions, leaving 15, so root fits. Root's caller then closes,
    // and the next erase leaves the first user with two of its four.
    open.erase(open.begin());
    EXPECT_TRUE(served_once_permits_return(run, 0));
    open.erase(open.begin());
    EXPECT_TRUE(served_once_permits_return(run, kNobody));
}

TEST(LocalSession, OnlyAnActiveLocalUserSessionAtASeatCounts) {
    logind::LogindSessionInfo local_session{"user", "wayland", "seat0", true, false};
    EXPECT_TRUE(logind::is_local_user_session(local_session));
    for (const char* type : {"tty", "x11", "mir", "wayland"}) {
        auto session = local_session;
        session.type = type;
        EXPECT_TRUE(logind::is_local_user_session(session)) << type;
    }
    // Works on a copy, so a change does not carry over into the next expectation.
    const auto changed = [&](auto change) {
        auto session = local_session;
        change(session);
        return logind::is_local_user_session(session);
    };
    EXPECT_FALSE(changed([](auto& s) { s.session_class = "greeter"; }));
    EXPECT_FALSE(changed([](auto& s) { s.session_class = "background"; }));
    EXPECT_FALSE(changed([](auto& s) { s.type = "unspecified"; }));
    // Types are compared exactly, including case.
    EXPECT_FALSE(changed([](auto& s) { s.type = "Wayland"; }));
    EXPECT_FALSE(changed([](auto& s) { s.seat_id = ""; }));
    EXPECT_FALSE(changed([](auto& s) { s.active = false; }));
    EXPECT_FALSE(changed([](auto& s) { s.remote = true; }));
}

TEST(LocalSession, TooManyListedSessionsFailTheCheck) {
    std::string why;
    auto bus = test_support::PrivateBus::start(why);
    if (!bus) GTEST_SKIP() << why;
    // One session over the limit, with the only matching one last: the check fails as a whole and
    // does not judge a shortened list.
    std::vector<StandInSession> sessions(logind::kMaxListedSessions + 1, local(1000));
    sessions.back() = local(kNobody);
    StandInLogind stand_in(bus->address(), std::move(sessions));
    ASSERT_GE(stand_in.started(), 0);
    auto clock = platform::runtime::system_clock();
    auto checked = logind::check_local_session(kNobody, *clock, clock->now() + 5s);
    ASSERT_FALSE(checked);
    // The text tells this failure apart from a missed deadline or an unreachable bus.
    EXPECT_EQ(checked.error().text, logind::kTooManySessionsText);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_helper::linux
