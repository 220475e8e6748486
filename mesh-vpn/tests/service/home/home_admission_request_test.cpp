// The client's Home admission request on a manual clock, against the
// engine inbox's control queue and a scripted relay link: the delivery and
// time-out schedule of four unanswered attempts, an answer queued as the
// deadline passes, a delivery still running at the deadline, the two
// refusals that start another attempt, the refusals and policy changes that
// end the admission, the answers that are ignored, revocation and
// cancellation, and the admission step around it (management queue,
// gateway mode, routes from the lease).
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mesh_vpn/service/home/home_admission_request.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/home/scripted_home_link.hpp"
#include "support/ip_values.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using home_helper::HomeDnsKind;
using home_helper::HomePolicyMode;
using test_support::ip;
using test_support::nets;
using namespace scripted;
// A recognisable text, so that one test can look for it both in the encoded request and in every
// logged field.
constexpr std::string_view kPassword = "correct horse battery staple";

std::string error_text(const ServiceError& error) {
    return errors::to_string(error);
}

using Admission = std::expected<HomeClientAuthorization, ServiceError>;

// The acceptance as the host sends it; one the encoder refuses travels as
// a payload nobody can read.
mesh::EngineMessage answer(const vpn_messages::HomeAcceptance& acceptance) {
    auto encoded = vpn_messages::encode_home_accepted(acceptance);
    // Reached by the case that pairs HomeInternet with CurrentNetwork DNS, which the encoder
    // refuses. The client then fails to decode the payload and ends with the "Update your home
    // host" error.
    return message(encoded ? std::move(*encoded) : vpn_messages::Bytes{0, 0, 0, 0, 'R', 'L', 'V', 'C'});
}

// A task result the runtime can hold (an authorization has no empty state).
rt::Task<std::optional<Admission>> admission_task(HomeAdmissionInputs inputs) {
    // The result is wrapped, errors included, so the optional in a finished task is always filled;
    // result() checks that before it takes the value out.
    rt::Task<Admission> admitting = request_home_admission(std::move(inputs));
    co_return co_await std::move(admitting);
}

// Everything here moves only when the test says so: the runtime has a single thread that runs
// inside run_until_idle, and the clock stands still until it is advanced. A test queues answers
// through control_, lets the task run, and reads from the scripted link, the log sink and the
// status hub what the task did.
class HomeAdmissionRequestTest : public ::testing::Test {
protected:
    HomeAdmissionRequestTest() {
        auto [sender, receiver] = rt::mpsc::channel<mesh::EngineMessage>(mesh::kControlQueueCapacity);
        // The test keeps the sending half and the inbox holds the receiving half, so resetting
        // control_ closes the queue from the task's point of view.
        control_.emplace(std::move(sender));
        inbox_.control.emplace(std::move(receiver));
        config_.mode = config::VpnMode::client;
        // Answers count only when they come from this identity, which is why the scripted messages
        // are sent as kHost unless a case wants them ignored.
        config_.gateway_identity = kHost;
        config_.home_client = mesh_vpn::home::HomeClientProfile{};
        config_.home_access_password = config::SecretText(kPassword);
        // Lies outside the networks of the scripted lease, so the step tests can tell whether the
        // configured routes were kept or replaced.
        config_.routes = nets({"172.16.0.0/12"});
    }

    // Returns once the task has nothing left to do without the clock or an answer. With a valid
    // configuration the first request has been delivered by then, so current_attempt() can be used
    // at once. A test may call this again after the previous admission has ended.
    void start(std::optional<HomeSharingState> sharing = std::nullopt) {
        // The configuration and the inbox are handed over by pointer, so both must outlive the
        // task, and a test changes config_ before it calls start().
        HomeAdmissionInputs inputs{.config = &config_,
                                   .link = link_,
                                   .inbox = &inbox_,
                                   .sharing = sharing,
                                   .status_hub = hub_,
                                   .startup = startup_,
                                   .clock = clock_};
        task_.emplace(runtime_.spawn(admission_task(std::move(inputs))));
        runtime_.run_until_idle();
    }

    // Runs every task, moving the clock from wake-up to wake-up up to
    // `elapsed` after the start.
    void run_until(rt::Duration elapsed) {
        // Counted from the creation of the fixture, not from the latest start(). A test that
        // starts several admissions therefore passes clock_->now() - start_ plus the time it wants
        // to add.
        const rt::Instant until = start_ + elapsed;
        for (;;) {
            runtime_.run_until_idle();
            // Leaves the clock where the task ended instead of moving it on to `until`, so a
            // following admission begins at that moment.
            if (task_ && task_->is_finished()) return;
            const auto wake = clock_->next_wake();
            // A wake-up exactly at `until` is still served: run_until(20s) includes the deadline
            // at 20 s.
            if (!wake || *wake > until) break;
            // The clock moves to one wake-up at a time, so each delivery is recorded at its own
            // due time. A single large jump would let several timers fall due together. A wake-up
            // that is already due needs no move, only another round.
            if (*wake > clock_->now()) clock_->advance(*wake - clock_->now());
        }
        // Covers the rest of the way when the next wake-up lies beyond `until`. For
        // run_until(79s), the last delivery is at 75 s and the deadline at 80 s, so the clock
        // moves the remaining 4 s here and the deadline does not fire.
        if (until > clock_->now()) clock_->advance(until - clock_->now());
        runtime_.run_until_idle();
    }

    // Only queues the message; the task sees it when the runtime runs next. Tests use this gap to
    // let an answer and a deadline arrive together.
    void send(mesh::EngineMessage m) { ASSERT_TRUE(control_->try_send(std::move(m))); }

    // Moves the admission out of the task, so it can be called once for each start(), and only
    // when the task has finished.
    Admission result() {
        EXPECT_TRUE(task_->is_finished());
        auto joined = task_->try_join();
        EXPECT_TRUE(joined && *joined && **joined);
        return std::move(***joined);
    }

    // Takes the id from the latest recorded request, so at least one delivery must have been made
    // since the list was last cleared.
    mesh_vpn::home::HomeAttemptId current_attempt() const { return link_->requests().back().attempt_id; }

    // Matches the whole message text and the Home log target, so similar messages with a longer
    // text, such as the relay revocation, are not counted with the plain refusal.
    std::vector<platform::logging::CapturedEvent> events(std::string_view text) const {
        std::vector<platform::logging::CapturedEvent> found;
        for (auto& event : sink_.events())
            if (event.message == text && event.target == kHomeLogTarget) found.push_back(event);
        return found;
    }

    platform::logging::TestSink sink_;
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    // Must be declared after clock_, because members are initialised in order and this reads the
    // clock.
    const rt::Instant start_ = clock_->now();
    // A single-threaded runtime makes the order of events repeatable: no task runs between two
    // statements of a test.
    rt::Runtime runtime_{rt::Runtime::current_thread("admission-request-test")};
    // The hub, the scripted link and the request share one manual clock, so the recorded times can
    // be compared exactly.
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub(clock_);
    std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>(clock_);
    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> control_;
    mesh::EngineInbox inbox_;
    config::AppConfig config_;
    rt::CancellationToken startup_;
    std::optional<rt::JoinHandle<std::optional<Admission>>> task_;
};

TEST_F(HomeAdmissionRequestTest, FourUnansweredAttemptsDeliverEveryFiveSecondsAndEndUnavailable) {
    start();
    // One second before the end the admission still waits, which pins the end to the fourth
    // deadline: 4 times 20 s is 80 s.
    run_until(79s);
    ASSERT_FALSE(task_->is_finished());
    run_until(80s);
    auto ended = result();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is<ServiceError::HomeUnavailable>());

    std::vector<rt::Duration> at;
    for (const auto& delivery : link_->deliveries)
        at.push_back(delivery.at);
    std::vector<rt::Duration> expected;
    // Gives 0, 5, 10, 15, 20 and so on up to 60 + 15 = 75 s, sixteen deliveries in all. The one at
    // 20 s belongs to the second attempt: the first reaches its deadline at that moment and does
    // not deliver a fifth time.
    for (int attempt = 0; attempt < 4; ++attempt)
        for (int delivery = 0; delivery < 4; ++delivery)
            expected.push_back(attempt * 20s + delivery * 5s);
    EXPECT_EQ(at, expected);
    // The peer session is dropped at every deadline, including the last one, after which no
    // attempt follows.
    EXPECT_EQ(link_->invalidations, (std::vector<rt::Duration>{20s, 40s, 60s, 80s}));
    EXPECT_TRUE(link_->deliveries.front().ledger) << "only the first delivery of the admission opens the ledger";
    for (std::size_t i = 1; i < link_->deliveries.size(); ++i)
        EXPECT_FALSE(link_->deliveries[i].ledger) << i;

    // One request for the whole admission, encoded alike every time.
    const auto requests = link_->requests();
    // A time-out repeats the same request with the same attempt id, unlike a StaleSession refusal,
    // which leads to a new one. That is why a late answer can still settle a later attempt.
    for (const auto& delivery : link_->deliveries)
        EXPECT_EQ(delivery.bytes, link_->deliveries.front().bytes);
    const auto& first = requests.front();
    EXPECT_EQ(first.operation, vpn_messages::HomeOperation::Initial);
    EXPECT_EQ(first.mode, HomePolicyMode::HomeOnly);
    EXPECT_TRUE(first.strict_dns);
    EXPECT_EQ(first.supported_capabilities, 0x1fU);
    EXPECT_EQ(first.required_capabilities, 0x1fU);
    // Without a sharing state the revision is 0 and nothing is marked as hidden; the test with a
    // HomeSharingState shows the other side.
    EXPECT_EQ(first.directory_revision, 0U);
    EXPECT_FALSE(first.sharing_hidden);
    EXPECT_FALSE(first.session_id);
    EXPECT_EQ(first.access_password, std::string(kPassword));

    const auto timeouts = events("Home admission response timed out");
    ASSERT_EQ(timeouts.size(), 4U);
    for (std::size_t i = 0; i < timeouts.size(); ++i)
        EXPECT_EQ(timeouts[i].field("attempt"), std::to_string(i + 1));
    const auto gave_up = events("Home host did not answer the admission request");
    ASSERT_EQ(gave_up.size(), 1U);
    EXPECT_EQ(gave_up[0].level, platform::logging::Level::warn);
    EXPECT_EQ(events("Home admission requested").size(), 1U);
    // Goes through every field of every captured event, not just those of the admission, so a new
    // log line carrying the password fails here too.
    for (const auto& event : sink_.events())
        for (const auto& [key, value] : event.fields)
            EXPECT_EQ(value.find(kPassword), std::string::npos) << "the password is never logged: " << key;
}

TEST_F(HomeAdmissionRequestTest, AnAnswerQueuedAsTheDeadlinePassesIsReadOnlyAfterTheTimeOut) {
    start();
    // Deliveries at 0, 5, 10 and 15 s have been made, and the deadline is one second away.
    run_until(19s);
    ASSERT_EQ(link_->deliveries.size(), 4U);
    // The answer and the deadline arrive before the task runs again.
    send(accepted(acceptance(current_attempt(), HomePolicyMode::HomeOnly, HomeDnsKind::Strict)));
    // Advances the clock directly, because run_until would first run the task and let it read the
    // answer before the deadline.
    clock_->advance(1s);
    runtime_.run_until_idle();

    ASSERT_EQ(events("Home admission response timed out").size(), 1U) << "the attempt timed out first";
    // The session is dropped although a valid answer was already waiting in the queue.
    EXPECT_EQ(link_->invalidations, (std::vector<rt::Duration>{20s}));
    // The answer carries the id of the first attempt, and it still fits since the second attempt
    // repeats the same request.
    auto admitted = result();
    ASSERT_TRUE(admitted) << error_text(admitted.error());
    EXPECT_EQ(link_->deliveries.size(), 4U) << "the queued answer settles the next attempt before it delivers";
    EXPECT_EQ(link_->answers, 1);
}

TEST_F(HomeAdmissionRequestTest, ADeliveryRunningAtTheDeadlineEndsTheAttemptWithoutTheTimeOutEvent) {
    link_->hold_delivery = 4;  // the one at 15 s never finishes
    start();
    run_until(16s);
    ASSERT_EQ(link_->deliveries.size(), 4U);
    // Not read while the delivery runs.
    send(accepted(acceptance(current_attempt(), HomePolicyMode::HomeOnly, HomeDnsKind::Strict)));
    run_until(19s);
    ASSERT_FALSE(task_->is_finished());
    // The answer stays in the queue: while a delivery is in progress the task does not read its
    // inbox.
    EXPECT_EQ(inbox_.control->size(), 1U);
    // The deadline also cuts off a delivery that is still running, so a link that hangs cannot
    // hold up the admission.
    run_until(20s);

    EXPECT_TRUE(events("Home admission response timed out").empty());
    EXPECT_EQ(link_->invalidations, (std::vector<rt::Duration>{20s})) << "the peer session is dropped all the same";
    // With the stuck delivery gone, the next attempt reads the waiting answer and is admitted by
    // it.
    auto admitted = result();
    ASSERT_TRUE(admitted) << error_text(admitted.error());
}

TEST_F(HomeAdmissionRequestTest, AFailedDeliveryEndsTheAttemptSilently) {
    link_->fail_delivery = 2;  // at 5 s
    start();
    run_until(6s);
    // The failed delivery ends the attempt on the spot and drops the session at 5 s, without
    // waiting for the deadline at 20 s.
    EXPECT_EQ(link_->invalidations, (std::vector<rt::Duration>{5s}));
    // One delivery at 0 s, the failed one at 5 s and the first of the next attempt, also at 5 s.
    // Stopping at 6 s keeps later ones out of the count.
    ASSERT_EQ(link_->deliveries.size(), 3U);
    EXPECT_EQ(link_->deliveries[2].at, 5s) << "the next attempt delivers at once";
    EXPECT_TRUE(events("Home admission response timed out").empty());
    // Cancelling takes effect when the task runs again, and it gives an error of its own instead
    // of using up the remaining attempts.
    startup_.cancel();
    run_until(7s);
    auto cancelled = result();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(error_text(cancelled.error()), "service state error: Home preparation cancelled");
}

TEST_F(HomeAdmissionRequestTest, StaleSessionAndReconnectRequiredEachUseUpAnAttemptWithANewRequest) {
    start();
    const auto first = current_attempt();
    send(rejected(rejection(first, HomeAdmissionRefusal(HomeRefusalKind::StaleSession))));
    run_until(1s);
    ASSERT_EQ(link_->requests().size(), 2U);
    const auto second = link_->requests()[1];
    EXPECT_NE(second.attempt_id, first);
    // StaleSession leads back to a plain Initial: no session id and policy generation 0, but a new
    // attempt id.
    EXPECT_EQ(second.operation, vpn_messages::HomeOperation::Initial);
    EXPECT_FALSE(second.session_id);
    EXPECT_EQ(second.known_policy_generation, 0U);

    send(rejected(rejection(second.attempt_id, HomeAdmissionRefusal(HomeRefusalKind::ReconnectRequired))));
    run_until(2s);
    ASSERT_EQ(link_->requests().size(), 3U);
    const auto third = link_->requests()[2];
    EXPECT_NE(third.attempt_id, second.attempt_id);
    // ReconnectRequired leads to a Replace instead. The request before it named no session and
    // generation 0, so the session id and generation 7 checked below come from the refusal.
    EXPECT_EQ(third.operation, vpn_messages::HomeOperation::Replace);
    EXPECT_EQ(third.session_id, mesh_vpn::home::require_home_session_id(filled(0x44)).value());
    EXPECT_EQ(third.known_policy_generation, 7U);
    // A new request carries the password again, as each one must be complete on its own.
    EXPECT_EQ(third.access_password, std::string(kPassword));
    EXPECT_TRUE(link_->invalidations.empty()) << "neither refusal drops the peer session";
    EXPECT_TRUE(events("Home admission refused").empty());

    // Answers to the attempts that are over count for nothing.
    send(accepted(acceptance(first, HomePolicyMode::HomeOnly, HomeDnsKind::Strict)));
    run_until(3s);
    ASSERT_FALSE(task_->is_finished());
    // Uses up the third attempt, and the fourth request goes out. The refusal that follows uses up
    // that one too, so the admission ends after about 4 s instead of 80 s.
    send(rejected(rejection(third.attempt_id, HomeAdmissionRefusal(HomeRefusalKind::StaleSession))));
    run_until(4s);
    send(rejected(rejection(current_attempt(), HomeAdmissionRefusal(HomeRefusalKind::StaleSession))));
    run_until(5s);
    auto ended = result();
    ASSERT_FALSE(ended);
    // Running out of attempts ends as HomeUnavailable even when the last attempt was refused and
    // not timed out.
    EXPECT_TRUE(ended.error().is<ServiceError::HomeUnavailable>()) << "the fourth attempt was used up";
    // Five answers were sent, but the acceptance for the finished first attempt is not counted.
    EXPECT_EQ(link_->answers, 4);
}

TEST_F(HomeAdmissionRequestTest, RefusalsEndTheAdmissionAndOnlyHomeInternetRefusedIsStored) {
    struct Case {
        HomeAdmissionRefusal refusal;
        std::string reason;
        // What the status hub should hold afterwards; nullopt means that the refusal must leave it
        // unset.
        std::optional<errors::HomeInternetAvailability> stored;
    };
    const Case cases[] = {
        {HomeAdmissionRefusal::home_internet_refused(errors::HomeInternetDenial::HostLanOnly),
         "HomeInternetRefused(HostLanOnly)", errors::HomeInternetDenial::HostLanOnly},
        {HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed),
         "AccessDenied(DeviceNotAllowed)", std::nullopt},
        {HomeAdmissionRefusal(HomeRefusalKind::PasswordRejected), "PasswordRejected", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The first case stores a denial, so without this reset the later cases, which expect
        // nothing stored, would find the old value.
        telemetry::set_home_internet_availability(*hub_, std::nullopt);
        sink_.clear();
        // Cleared so that the latest recorded request belongs to this round.
        link_->deliveries.clear();
        start();
        send(rejected(rejection(current_attempt(), c.refusal)));
        // The clock keeps its value from round to round, so the limit is set one second after the
        // current time.
        run_until(clock_->now() - start_ + 1s);
        auto ended = result();
        ASSERT_FALSE(ended);
        const auto* refused = std::get_if<ServiceError::HomeRejected>(&ended.error().kind);
        ASSERT_NE(refused, nullptr) << error_text(ended.error());
        // The refusal reaches the caller whole, with its detail, while the log shows it as text.
        EXPECT_EQ(refused->reason, c.refusal);
        EXPECT_EQ(refused->message, "the host's reason");
        EXPECT_EQ(telemetry::home_internet_availability(*hub_), c.stored);
        const auto warned = events("Home admission refused");
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_EQ(warned[0].field("reason"), c.reason);
    }
}

TEST_F(HomeAdmissionRequestTest, AnAcceptanceMustKeepTheRequestedModeAndDnsMode) {
    // Asks for home internet without strict DNS, so that each offered policy but the last differs
    // from the request in mode, in DNS or in both.
    config_.home_client->requested_mode = mesh_vpn::home::HomeConnectionMode::home_internet;
    config_.home_client->dns_preferences.home_internet_strict = false;
    struct Case {
        HomePolicyMode mode;
        HomeDnsKind dns;
        // An empty text also steers the loop: such a case goes on to the checks of an admitted
        // client.
        std::string error;  // empty: admitted
    };
    const std::string changed = "security validation failed: Home host changed the requested policy";
    const Case cases[] = {
        {HomePolicyMode::HomeInternet, HomeDnsKind::Strict, changed},
        {HomePolicyMode::HomeOnly, HomeDnsKind::CurrentNetwork, changed},
        {HomePolicyMode::HomeOnly, HomeDnsKind::Strict, changed},
        // Home internet with the current network's DNS is no policy the
        // codec lets through: the answer cannot be read at all.
        {HomePolicyMode::HomeInternet, HomeDnsKind::CurrentNetwork,
         "security validation failed: Update your home host to connect"},
        {HomePolicyMode::HomeInternet, HomeDnsKind::HomeWithFallback, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dns));
        link_->deliveries.clear();
        start();
        const auto request = link_->requests().back();
        EXPECT_EQ(request.mode, HomePolicyMode::HomeInternet);
        EXPECT_FALSE(request.strict_dns);
        const auto offered = acceptance(request.attempt_id, c.mode, c.dns);
        // Checks the test data itself: the encoder must refuse exactly the case that expects the
        // "Update" error. Without this, an encoder that refused another case as well would make
        // that case fail for the wrong reason.
        EXPECT_EQ(vpn_messages::encode_home_accepted(offered).has_value(), c.error.find("Update") == std::string::npos);
        send(answer(offered));
        run_until(clock_->now() - start_ + 1s);
        auto answered = result();
        if (!c.error.empty()) {
            ASSERT_FALSE(answered);
            EXPECT_EQ(error_text(answered.error()), c.error);
            // The checks below read the lease, which a refused case does not have.
            continue;
        }
        ASSERT_TRUE(answered) << error_text(answered.error());
        EXPECT_TRUE(admission::home_authorization::check_home_authorization_current(answered->authorization));
        // The session and the generation of the authorization are those offered by the scripted
        // acceptance.
        EXPECT_EQ(answered->authorization.home_session_id(), filled(0x11));
        EXPECT_EQ(answered->authorization.policy_generation(), 9U);
        // Set by the acceptance, so a client that is admitted overwrites what the hub held before.
        EXPECT_EQ(telemetry::home_internet_availability(*hub_),
                  errors::HomeInternetAvailability(errors::HomeInternetAvailable{}));
        // Installed: DNS observations are taken under it and no other.
        EXPECT_TRUE(telemetry::set_home_dns_observation(*hub_, answered->authorization, std::nullopt));
        const auto accepted_event = events("Home admission accepted");
        // The sink is not cleared between the rounds, so this also shows that none of the refused
        // policies was logged as accepted.
        ASSERT_EQ(accepted_event.size(), 1U);
        EXPECT_EQ(accepted_event[0].field("mode"), "HomeInternet");
        EXPECT_EQ(accepted_event[0].field("dns"), "HostFallback");
        EXPECT_EQ(accepted_event[0].field("home_internet"), "Some(Available)");
        EXPECT_EQ(lease_home_networks(*answered->admitted), nets({"192.168.50.0/24"}));
    }
}

TEST_F(HomeAdmissionRequestTest, AnswersFromOthersOrOverADeadEndpointAreIgnoredUntilOneEndsTheAdmission) {
    struct Case {
        std::string name;
        // Builds the ending message from the attempt id, because every start() makes a new one
        // that is not known when the table is set up.
        std::function<mesh::EngineMessage(const mesh_vpn::home::HomeAttemptId&)> ending;
        std::string error;
    };
    const Case cases[] = {
        {"undecodable",
         [](const auto&) {
             return message(vpn_messages::Bytes{1, 2, 3, 4, 'R', 'L', 'V', 'C'});
         },
         "security validation failed: Update your home host to connect"},
        {"unauthenticated",
         [](const auto& attempt) {
             // Right sender and right attempt, but marked as not authenticated. Such a message
             // ends the admission, where one from a stranger is merely ignored.
             return message(
                 vpn_messages::encode_home_accepted(acceptance(attempt, HomePolicyMode::HomeOnly, HomeDnsKind::Strict))
                     .value(),
                 kHost, 0x77, false);
         },
         "security validation failed: Home response lacks an authenticated circuit endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_->deliveries.clear();
        start();
        const auto attempt = current_attempt();
        // A perfectly good answer to the running attempt, so each of the messages below is ignored
        // for one reason only: its sender, its endpoint, its attempt id or its kind.
        const auto good = acceptance(attempt, HomePolicyMode::HomeOnly, HomeDnsKind::Strict);
        send(message(vpn_messages::encode_home_accepted(good).value(), "someone-else"));
        send(message(vpn_messages::encode_home_accepted(good).value(), kHost, 0x55));  // not live
        send(accepted(acceptance(*mesh_vpn::home::require_home_attempt_id(filled(0x99)), HomePolicyMode::HomeOnly,
                                 HomeDnsKind::Strict)));
        send(message(link_->deliveries.front().bytes));  // a request, not an answer
        // Long enough for the second delivery, due 5 s after the start, which proves that the
        // ignored messages did not stop the schedule.
        run_until(clock_->now() - start_ + 6s);
        ASSERT_FALSE(task_->is_finished());
        EXPECT_EQ(link_->deliveries.size(), 2U) << "the same attempt goes on";
        send(c.ending(attempt));
        // Ends 7 s after the start at the latest, before the third delivery would be due at 10 s,
        // so a further delivery could only come from a new attempt.
        run_until(clock_->now() - start_ + 1s);
        auto ended = result();
        ASSERT_FALSE(ended);
        EXPECT_EQ(error_text(ended.error()), c.error);
        EXPECT_EQ(link_->deliveries.size(), 2U) << "no further attempt";
        // Nothing clears this list between the cases, so it covers both: an answer that ends the
        // admission does not drop the peer session.
        EXPECT_TRUE(link_->invalidations.empty());
    }
}

TEST_F(HomeAdmissionRequestTest, SharingStateRevocationAndAClosedQueueEndTheWait) {
    // A sharing state adds the sharing capability; a revocation from the
    // relays ends the admission with the relays' refusal.
    start(HomeSharingState{.directory_revision = 12, .hidden = true});
    const auto request = link_->requests().front();
    // 0x3f is 0x1f with the bit 0x20 added. The required set below stays at 0x1f, so sharing is
    // offered to the host but not demanded of it.
    EXPECT_EQ(request.supported_capabilities, 0x3fU);
    EXPECT_EQ(request.required_capabilities, 0x1fU);
    EXPECT_EQ(request.directory_revision, 12U);
    EXPECT_TRUE(request.sharing_hidden);
    // Room for one relay is made first, since the test then opens exactly one observation and
    // records the change under its name.
    telemetry::set_relay_observation_capacity(*hub_, 1);
    ASSERT_TRUE(telemetry::open_relay_observation(*hub_, "relay-a"));
    telemetry::record_relay_access_change(*hub_, "relay-a", telemetry::RelayAssignment{.assignment_class = 1});
    run_until(1s);
    auto revoked = result();
    ASSERT_FALSE(revoked);
    // The revocation comes from the hub, not from the host, yet the caller gets the same kind of
    // error as for a refusal by the host.
    const auto* refused = std::get_if<ServiceError::HomeRejected>(&revoked.error().kind);
    ASSERT_NE(refused, nullptr) << error_text(revoked.error());
    EXPECT_EQ(refused->reason.kind(), HomeRefusalKind::AccessDenied);
    EXPECT_EQ(events("Home admission refused: Korvane relays revoked this device").size(), 1U);

    // The queue's sender gone.
    telemetry::reset_status_hub(*hub_);
    start();
    // Dropped only after start(), so the task is already waiting on the queue when it closes. It
    // ends at once with a transport error and does not go through its remaining attempts.
    control_.reset();
    run_until(2s);
    auto closed = result();
    ASSERT_FALSE(closed);
    EXPECT_EQ(error_text(closed.error()), "mesh transport error: Home response stream closed");
}

TEST_F(HomeAdmissionRequestTest, MissingGatewayOrIntentFailsBeforeAnyDelivery) {
    config_.home_client.reset();
    start();
    // Available straight after start(), as the check fails before the task waits for anything.
    auto no_intent = result();
    ASSERT_FALSE(no_intent);
    EXPECT_EQ(error_text(no_intent.error()), "configuration error: Home intent is missing");
    // The intent is still missing as well, so the error below also shows that the gateway is
    // checked first.
    config_.gateway_identity.reset();
    start();
    auto no_gateway = result();
    ASSERT_FALSE(no_gateway);
    EXPECT_EQ(error_text(no_gateway.error()), "configuration error: Home gateway is missing");
    EXPECT_TRUE(link_->deliveries.empty());
}

// ---- The admission step ---------------------------------------------------------

class HomeAdmissionStepTest : public HomeAdmissionRequestTest {
protected:
    // Runs the whole step without moving the clock, so it must finish on queued work alone. With
    // `answer` set, the link must have recorded a request to take the attempt id from, which rules
    // out gateway mode.
    std::expected<PreparedMeshService, ServiceError> run_step(std::shared_ptr<PreparedMeshService> prepared,
                                                              bool answer = false) {
        HomeAdmissionStepInputs inputs{.config = config_,
                                       .sharing = std::nullopt,
                                       .status_hub = hub_,
                                       .startup = startup_,
                                       .clock = clock_,
                                       .link = link_};
        auto step = runtime_.spawn(run_home_admission_step(std::move(inputs), std::move(prepared)));
        runtime_.run_until_idle();
        if (answer) {
            send(accepted(acceptance(current_attempt(), HomePolicyMode::HomeOnly, HomeDnsKind::Strict)));
            runtime_.run_until_idle();
        }
        EXPECT_TRUE(step.is_finished());
        // Takes the result out of the finished step, so the caller owns the returned service and
        // can pass it to another run.
        return std::move(**step.try_join());
    }

    std::shared_ptr<PreparedMeshService> prepared(bool management) {
        auto record = std::make_shared<PreparedMeshService>();
        // Moves the fixture's inbox into the record, so this works once per test. control_ still
        // feeds the moved queue, which is how run_step can answer.
        record->inbox = std::move(inbox_);
        if (management) {
            auto [sender, receiver] = rt::mpsc::channel<mesh::EngineMessage>(mesh::kManagementQueueCapacity);
            // Kept in the fixture so that the management queue stays open after this function
            // returns.
            management_ = std::move(sender);
            record->inbox.management.emplace(std::move(receiver));
            config::ManagementSettings settings;
            // One administrator, so the gateway test can check that the settings travel along with
            // the queue.
            settings.administrators.push_back(
                config::ManagementAdministrator{.signing_identity = {1}, .transport_identity = {2}});
            record->management.emplace(management::ManagementHostState{
                std::move(settings), relay::crypto::IdentityKey::from_seed(std::array<std::uint8_t, 32>{}), {}});
        }
        return record;
    }

    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> management_;
};

TEST_F(HomeAdmissionStepTest, GatewayModeSendsNothingAndUsesTheTunnelGateway) {
    config_.mode = config::VpnMode::gateway;
    auto done = run_step(prepared(true));
    ASSERT_TRUE(done) << error_text(done.error());
    EXPECT_TRUE(link_->deliveries.empty());
    // The tunnel's own gateway addresses are used, since no lease exists to take them from.
    EXPECT_EQ(done->gateway_ipv4, ip("10.77.0.1"));
    EXPECT_EQ(done->gateway_ipv6, ip("fd77:a4c1:5e29::1"));
    EXPECT_FALSE(done->admission_view.home_authorization);
    EXPECT_EQ(done->admission_view.mode, config::VpnMode::gateway);
    // Without a lease the configured routes stay as they are, in contrast to the admitted client
    // below.
    EXPECT_EQ(done->config->routes, nets({"172.16.0.0/12"}));
    ASSERT_TRUE(done->management_requests);
    EXPECT_EQ(done->management_requests->administrators.size(), 1U);
    EXPECT_FALSE(done->inbox.management) << "taken out of the inbox";

    // Taken once only.
    auto again = std::make_shared<PreparedMeshService>(std::move(*done));
    // The first run moved the management queue out of the inbox. Dropping its result here leaves
    // the second run with no queue to find, which it reports as a busy management host.
    again->management_requests.reset();
    auto busy = run_step(std::move(again));
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_text(busy.error()), "service state error: management host is busy");
}

TEST_F(HomeAdmissionStepTest, AnAdmittedClientTakesTheLeasesHomeNetworksAsItsRoutes) {
    auto done = run_step(prepared(false), true);
    ASSERT_TRUE(done) << error_text(done.error());
    EXPECT_EQ(done->config->routes, nets({"192.168.50.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    EXPECT_EQ(done->gateway_ipv4, ip("10.77.0.1"));
    EXPECT_EQ(done->gateway_ipv6, ip("fd77:a4c1:5e29::1"));
    ASSERT_TRUE(done->admission_view.home_authorization);
    EXPECT_EQ(*done->admission_view.gateway_identity, std::vector<std::uint8_t>(kHost.begin(), kHost.end()));
    // The record was prepared without a management host, so the step passes on no requests and
    // does not treat that as an error.
    EXPECT_FALSE(done->management_requests);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
