// The probe of a Home host: its exchange on a manual clock against the
// engine inbox's control queue and a scripted relay link (the request it
// sends, the reading of every answer, a host that answers only in the third
// attempt, no answer at all, the answers that are dropped, an undecodable
// answer, cancellation during a delivery), and the checks before any relay
// is contacted.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/service/home/probe/home_probe.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/home/scripted_home_link.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::home::probe {
namespace {

using namespace std::chrono_literals;
using namespace scripted;
using Kind = HomeProbeOutcome::Kind;

std::string error_text(const ServiceError& error) {
    return errors::to_string(error);
}

// The test plays host and clock at once: it holds the sending end of the control queue and the
// manual clock, while the probe runs as a task on a current-thread runtime. The probe therefore
// moves on only inside start() and run_until(), and a message sent between those calls waits in
// the queue until the next one.
class HomeProbeExchangeTest : public ::testing::Test {
protected:
    HomeProbeExchangeTest() {
        auto [sender, receiver] = rt::mpsc::channel<mesh::EngineMessage>(mesh::kControlQueueCapacity);
        control_.emplace(std::move(sender));
        inbox_.control.emplace(std::move(receiver));
    }

    // The password is stored in the fixture before the spawn, so it is still there while the task
    // runs after this call has returned. A second call replaces the handle of the earlier probe,
    // so take its result() first.
    void start(std::optional<config::SecretText> password = std::nullopt) {
        password_ = std::move(password);
        task_.emplace(runtime_.spawn(exchange_home_probe(*link_, inbox_, kHost, password_, cancellation_, *clock_)));
        // Runs the task up to its first wait, which is why a test can read the request from the
        // link straight after start() without moving the clock.
        runtime_.run_until_idle();
    }

    // `elapsed` counts from the fixture's creation, not from the latest start(): a probe started
    // at 80 s and run for one more second needs run_until(81s). The clock goes from timer to timer
    // instead of in one jump, so each timer fires at its own time and the times the link records
    // are exact.
    void run_until(rt::Duration elapsed) {
        const rt::Instant until = start_ + elapsed;
        for (;;) {
            runtime_.run_until_idle();
            // Leaves the clock at the moment the probe ended, so a following probe starts from
            // there and not from `until`.
            if (task_->is_finished()) return;
            const auto wake = clock_->next_wake();
            if (!wake || *wake > until) break;
            // A timer that is already due needs no advance; the next round of the loop runs it.
            if (*wake > clock_->now()) clock_->advance(*wake - clock_->now());
        }
        // No timer is left before `until`, so the rest of the span is crossed in one step.
        if (until > clock_->now()) clock_->advance(until - clock_->now());
        runtime_.run_until_idle();
    }

    // Moves the value out of the handle, so it is good for one call per start(), and only once the
    // task has finished: the expectations record a failure but do not stop the dereference below
    // them.
    std::expected<HomeProbeOutcome, ServiceError> result() {
        EXPECT_TRUE(task_->is_finished());
        auto joined = task_->try_join();
        EXPECT_TRUE(joined && *joined);
        return std::move(**joined);
    }

    // A failed assertion here ends only this helper; the calling test runs on.
    void send(mesh::EngineMessage m) { ASSERT_TRUE(control_->try_send(std::move(m))); }
    // Needs a start() first, since front() has nothing to return while the link holds no request.
    mesh_vpn::home::HomeAttemptId attempt() const { return link_->requests().front().attempt_id; }

    std::vector<platform::logging::CapturedEvent> events(std::string_view text) const {
        std::vector<platform::logging::CapturedEvent> found;
        for (auto& event : sink_.events())
            if (event.message == text && event.target == kProbeLogTarget) found.push_back(event);
        return found;
    }

    platform::logging::TestSink sink_;
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    // Initialized from clock_, as link_ is, so both must stay declared below it.
    const rt::Instant start_ = clock_->now();
    rt::Runtime runtime_{rt::Runtime::current_thread("home-probe-test")};
    std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>(clock_);
    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> control_;
    mesh::EngineInbox inbox_;
    std::optional<config::SecretText> password_;
    rt::CancellationToken cancellation_;
    std::optional<rt::JoinHandle<std::expected<HomeProbeOutcome, ServiceError>>> task_;
};

TEST_F(HomeProbeExchangeTest, EveryAnswerOfTheHostIsReadAsAnOutcomeOrARefusal) {
    struct Case {
        std::string name;
        // Built from the attempt id because that id is known only once the probe has sent its
        // request.
        std::function<mesh::EngineMessage(const mesh_vpn::home::HomeAttemptId&)> answer;
        std::optional<Kind> outcome;  // none: HomeRejected
        bool with_acceptance;
    };
    const auto refusal = [](HomeAdmissionRefusal refused) {
        return [refused](const mesh_vpn::home::HomeAttemptId& id) { return rejected(rejection(id, refused)); };
    };
    // A refusal is not always a failure: "reconnect" counts as admitted but brings no acceptance,
    // and a denial without a reason reads the same as a device that is not allowed. Only "pending"
    // and "stale" end as errors.
    const Case cases[] = {
        {"accepted",
         [](const auto& id) { return accepted(acceptance(id, HomePolicyMode::HomeOnly, HomeDnsKind::Strict)); },
         Kind::Admitted, true},
        {"reconnect", refusal(HomeAdmissionRefusal(HomeRefusalKind::ReconnectRequired)), Kind::Admitted, false},
        {"password", refusal(HomeAdmissionRefusal(HomeRefusalKind::PasswordRequired)), Kind::PasswordRequired, false},
        {"not paired", refusal(HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed)),
         Kind::PairingRequired, false},
        {"no reason", refusal(HomeAdmissionRefusal::access_denied(std::nullopt)), Kind::PairingRequired, false},
        {"pending", refusal(HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::PolicyPending)), std::nullopt,
         false},
        {"stale", refusal(HomeAdmissionRefusal(HomeRefusalKind::StaleSession)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the log and the deliveries are emptied to make the
        // single event and the front request belong to this case. The link's answer count is not
        // reset and is compared by its difference.
        sink_.clear();
        link_->deliveries.clear();
        const int answers = link_->answers;
        start(config::SecretText("home password"));
        const auto request = link_->requests().front();
        EXPECT_EQ(request.operation, vpn_messages::HomeOperation::Probe);
        EXPECT_EQ(request.mode, HomePolicyMode::HomeOnly);
        EXPECT_TRUE(request.strict_dns);
        EXPECT_EQ(request.supported_capabilities, 0x1fU);
        EXPECT_FALSE(request.session_id);
        EXPECT_EQ(request.access_password, "home password");
        send(c.answer(request.attempt_id));
        // Turns the present time into the offset run_until() expects: with the clock 2 s past
        // start_, the limit becomes 3 s.
        run_until(clock_->now() - start_ + 1s);
        auto probed = result();
        EXPECT_EQ(link_->answers, answers + 1) << "the evidence is settled";
        const auto answered = events("Home host probe answered");
        ASSERT_EQ(answered.size(), 1U);
        // For a refusal that ends as an error `probed` holds no value, so this field and the next
        // two must all read "false".
        EXPECT_EQ(answered[0].field("admitted"), probed && probed->kind == Kind::Admitted ? "true" : "false");
        EXPECT_EQ(answered[0].field("password_required"),
                  probed && probed->kind == Kind::PasswordRequired ? "true" : "false");
        EXPECT_EQ(answered[0].field("pairing_required"),
                  probed && probed->kind == Kind::PairingRequired ? "true" : "false");
        if (!c.outcome) {
            ASSERT_FALSE(probed);
            EXPECT_TRUE(probed.error().is<ServiceError::HomeRejected>()) << error_text(probed.error());
            continue;
        }
        ASSERT_TRUE(probed) << error_text(probed.error());
        EXPECT_EQ(probed->kind, *c.outcome);
        EXPECT_EQ(probed->acceptance.has_value(), c.with_acceptance);
    }
}

TEST_F(HomeProbeExchangeTest, AHostThatAnswersInTheThirdAttemptStillGivesTheOutcome) {
    start();
    run_until(45s);
    ASSERT_FALSE(task_->is_finished());
    // Each attempt lasts 20 s, so at 45 s the probe is 5 s into its third.
    EXPECT_EQ(link_->invalidations, (std::vector<rt::Duration>{20s, 40s}));
    // Dropped: another sender, no authenticated endpoint, a dead endpoint,
    // another attempt.
    const auto good = acceptance(attempt(), HomePolicyMode::HomeOnly, HomeDnsKind::Strict);
    // The first three messages carry these same valid bytes, so only their sender or endpoint can
    // be the reason they are dropped.
    const auto bytes = vpn_messages::encode_home_accepted(good).value();
    send(message(bytes, "someone-else"));
    send(message(bytes, kHost, 0x77, false));
    send(message(bytes, kHost, 0x55));
    send(accepted(acceptance(*mesh_vpn::home::require_home_attempt_id(filled(0x99)), HomePolicyMode::HomeOnly,
                             HomeDnsKind::Strict)));
    // Gives the probe a second to read all four; it must still be waiting, and the good answer
    // after them must still count.
    run_until(46s);
    ASSERT_FALSE(task_->is_finished());
    send(accepted(good));
    run_until(47s);
    auto probed = result();
    ASSERT_TRUE(probed) << error_text(probed.error());
    EXPECT_EQ(probed->kind, Kind::Admitted);
    // One request, sent alike in every attempt; only the first opens the ledger.
    ASSERT_EQ(link_->deliveries.size(), 10U);
    // Equal bytes mean the attempt id is kept too, which is why an acceptance built from the first
    // request still matches in the third attempt.
    for (const auto& delivery : link_->deliveries)
        EXPECT_EQ(delivery.bytes, link_->deliveries.front().bytes);
    EXPECT_TRUE(link_->deliveries.front().ledger);
    EXPECT_FALSE(link_->deliveries.back().ledger);
}

TEST_F(HomeProbeExchangeTest, NoAnswerUndecodableAnswersAndCancellationEndTheProbe) {
    start();
    // Four attempts of 20 s each.
    run_until(80s);
    auto silent = result();
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is<ServiceError::HomeUnavailable>());
    EXPECT_EQ(events("Home host did not answer the probe").size(), 1U);
    EXPECT_EQ(link_->invalidations.size(), 4U);

    link_->deliveries.clear();
    start();
    send(message(vpn_messages::Bytes{1, 2, 3, 4, 'R', 'L', 'V', 'C'}));
    run_until(81s);
    auto garbled = result();
    ASSERT_FALSE(garbled);
    // Unlike the answers dropped in the test above, one from the right host that cannot be decoded
    // ends the probe at once.
    EXPECT_EQ(error_text(garbled.error()), "security validation failed: Update your home host to connect");
    EXPECT_EQ(link_->deliveries.size(), 1U) << "no further attempt";

    // A delivery in progress gives way only to the deadline; the
    // cancellation is seen as soon as it ends.
    link_->deliveries.clear();
    // Set before start(), which already runs the task into its first delivery.
    link_->hold_delivery = 1;
    start();
    cancellation_.cancel();
    run_until(82s);
    ASSERT_FALSE(task_->is_finished());
    // The probe began at about 80 s, so its first 20 s attempt is over by now. The token stays
    // cancelled, so another probe on this fixture would meet it as well.
    run_until(101s);
    auto cancelled = result();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(error_text(cancelled.error()), "service state error: Home probe cancelled");
}

// ---- Before any relay -------------------------------------------------------

TEST(HomeProbe, BadHostTextsAndThisDevicesOwnIdentityFailBeforeAnyRelayIsContacted) {
    test_support::TempFolder folder;
    const auto identity_path = folder.path() / "identity.key";
    // The probe loads the same file, so this identity's text is the device's own when used as the
    // host below.
    auto identity = identity::load_or_create_identity(identity_path);
    ASSERT_TRUE(identity);

    // A seed relay that would see any datagram the probe sent it.
    const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(relay, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port was left at zero for the kernel to choose; getsockname reads back the one it
    // picked.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(relay, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string seed = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    rt::Runtime runtime{rt::Runtime::multi_thread(1, "home-probe-test")};
    struct Case {
        std::string host;
        std::string error;
    };
    const Case cases[] = {
        {identity->text(), "configuration error: This device is the home host itself"},
        {"short", "VPN protocol error: invalid pairing identity"},
    };
    for (const auto& c : cases) {
        auto probed = runtime.block_on(probe_home_host(identity_path, c.host, std::nullopt, {seed}, {}));
        // The outer value says that the task ran, the inner one is the probe's own result.
        ASSERT_TRUE(probed);
        ASSERT_FALSE(*probed);
        EXPECT_EQ(error_text(probed->error()), c.error);
    }
    char byte = 0;
    // The socket does not block, so an empty queue gives -1 at once. One byte of buffer is enough,
    // as a longer datagram would be cut short and still return 1.
    EXPECT_LT(::recv(relay, &byte, 1, 0), 0) << "nothing reached the seed relay";
    ::close(relay);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home::probe
