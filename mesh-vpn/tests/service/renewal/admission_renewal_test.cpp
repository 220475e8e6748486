// The renewal request and the renewal task against a stand-in Home session
// and relay network on a manual clock: the request rebuilt only for a new
// sharing record or visibility; a host that answers every renewal, one that
// stays silent until the authorization runs out, a first renewal that
// cannot be delivered, an answer that ends a recovery under way, a
// revocation that is already there, cancellation beside an answer, and the
// failures that end the task (a worker that fails, a channel that closes).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mesh_vpn/service/renewal/admission_renewal.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::renewal {
namespace {

namespace rt = platform::runtime;
namespace auth = mesh_vpn::admission::home_authorization;
using namespace std::chrono_literals;

const std::string kHost = "home-host-identity";

// Encodes what each request was built from: the build number, the sharing
// record's capabilities (0 without one) and the visibility.
class StandInHome final : public RenewalHome {
public:
    explicit StandInHome(auth::HomeAuthorization authorization) : authorization_(std::move(authorization)) {}
    auth::HomeAuthorization authorization() const override { return authorization_; }
    std::expected<RequestBytes, ServiceError> begin_home_renewal(
        const std::shared_ptr<const home_runtime::SharingRecord>& sharing, bool visible) override {
        if (fail_next) {
            fail_next = false;
            return std::unexpected(ServiceError{ServiceError::HomeReadmissionRequired{}});
        }
        ++builds;
        return RequestBytes{static_cast<std::uint8_t>(builds),
                            static_cast<std::uint8_t>(sharing ? sharing->capabilities : 0),
                            static_cast<std::uint8_t>(visible)};
    }

    int builds = 0;
    bool fail_next = false;

private:
    auth::HomeAuthorization authorization_;
};

class StandInMesh final : public RenewalMesh {
public:
    std::string_view relay_identity() const override { return "client-identity"; }
    std::expected<bool, relay::session::PeerSessionError> invalidate_peer_session(std::string_view key,
                                                                                  std::string_view peer) override {
        invalidated.emplace_back(std::string(key) + "/" + std::string(peer));
        return true;
    }
    void reset_network_route_cache() override { ++route_cache_resets; }
    void record_admission_evidence(std::string_view) override {}
    rt::watch::Sender<bool>& host_route_ready() override { return route_ready; }
    std::expected<std::optional<Instant>, relay::session::PeerSessionError> peer_session_expiry(
        std::string_view, std::string_view) const override {
        return peer_expiry;
    }
    rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send_circuit_only(std::string host,
                                                                                   RequestBytes request) override {
        sent.push_back(request);
        EXPECT_EQ(host, kHost);
        if (!deliveries.empty()) {
            auto failure = std::move(deliveries.front());
            deliveries.pop_front();
            if (failure) co_return std::unexpected(std::move(*failure));
        }
        if (send_throws) throw std::runtime_error("send broke");
        if (on_send) on_send();
        co_return mesh::DeliveryReceipt{};
    }
    void queue_admission_evidence(std::string_view host, mesh::DeliveryReceipt, Instant, bool first_attempt) override {
        evidence.emplace_back(std::string(host), first_attempt);
    }
    rt::Task<std::expected<void, ServiceError>> refresh_relays() override {
        ++refreshes;
        route_ready.send_replace(false);
        struct Ended {
            StandInMesh* mesh;
            ~Ended() { ++mesh->refreshes_ended; }
        } ended{this};
        if (refresh_throws) throw std::runtime_error("refresh broke");
        if (refresh_hangs) co_await rt::CancellationToken{}.cancelled();
        co_return std::expected<void, ServiceError>{};
    }

    rt::watch::Sender<bool> route_ready = rt::watch::channel(true).first;
    std::optional<Instant> peer_expiry;
    // The outcome of each next delivery: a failure, or none for success;
    // success once the list is empty.
    std::deque<std::optional<ServiceError>> deliveries;
    std::function<void()> on_send;
    bool refresh_hangs = false;
    bool send_throws = false;
    bool refresh_throws = false;
    std::vector<RequestBytes> sent;
    std::vector<std::pair<std::string, bool>> evidence;
    std::vector<std::string> invalidated;
    int refreshes = 0;
    int refreshes_ended = 0;
    int route_cache_resets = 0;
};

std::optional<platform::logging::CapturedEvent> find_event(const platform::logging::TestSink& sink,
                                                           std::string_view message) {
    for (auto& event : sink.events())
        if (event.message == message && event.target == kRenewalLogTarget) return event;
    return std::nullopt;
}

ServiceError unreachable() {
    return ServiceError{ServiceError::Mesh{"circuit-only delivery failed closed: no route"}};
}

class AdmissionRenewalTest : public ::testing::Test {
public:
    AdmissionRenewalTest() {
        authorization_ = auth::create_active_home_authorization(
            clock_, auth::HomeLeaseRecord{}, auth::PeerSessionBinding{.session_expiry = clock_->now() + 1h});
        home_ = std::make_shared<StandInHome>(authorization_);
    }

    // Spawns the task with the request state built and, unless told not
    // to, runs it until it waits.
    void start(std::optional<RenewalSharingSource> sharing = std::nullopt, bool run = true) {
        auto request = start_admission_renewal(home_, std::move(sharing));
        ASSERT_TRUE(request);
        task_.emplace(
            runtime_.spawn(run_admission_renewal(AdmissionRenewalInputs{.host_identity = kHost,
                                                                        .request = std::move(*request),
                                                                        .mesh = mesh_,
                                                                        .admission_responses = answers_.subscribe(),
                                                                        .cancellation = cancellation_,
                                                                        .status_hub = hub_,
                                                                        .clock = clock_})));
        if (run) runtime_.run_until_idle();
    }

    // Runs every task and moves the clock from wake-up to wake-up up to
    // `elapsed` after the test's start.
    void run_until(rt::Duration elapsed) {
        const Instant until = start_ + elapsed;
        for (;;) {
            runtime_.run_until_idle();
            if (task_->is_finished()) return;
            const auto wake = clock_->next_wake();
            if (!wake || *wake > until) break;
            if (*wake > clock_->now()) clock_->advance(*wake - clock_->now());
        }
        if (until > clock_->now()) clock_->advance(until - clock_->now());
        runtime_.run_until_idle();
    }

    void answer() { answers_.send_replace(answers_.borrow() + 1); }

    std::expected<void, ServiceError> result() {
        EXPECT_TRUE(task_->is_finished());
        auto joined = task_->try_join();
        EXPECT_TRUE(joined && *joined);
        return std::move(**joined);
    }

    telemetry::StatusSnapshot status() const { return telemetry::read_status_snapshot(*hub_); }

    platform::logging::TestSink sink_;
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    const Instant start_ = clock_->now();
    rt::Runtime runtime_{rt::Runtime::current_thread("renewal-test")};
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    auth::HomeAuthorization authorization_{nullptr};
    std::shared_ptr<StandInHome> home_;
    std::shared_ptr<StandInMesh> mesh_ = std::make_shared<StandInMesh>();
    rt::watch::Sender<std::uint64_t> answers_ = rt::watch::channel<std::uint64_t>(0).first;
    rt::CancellationToken cancellation_;
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> task_;
};

TEST_F(AdmissionRenewalTest, RequestIsRebuiltOnlyForANewSharingRecordOrVisibility) {
    auto [visibility, visibility_rx] = rt::watch::channel(false);
    auto cell = std::make_shared<SharingRecordCell>(std::in_place, std::make_shared<const home_runtime::SharingRecord>(
                                                                       home_runtime::SharingRecord{.capabilities = 7}));
    auto state = start_admission_renewal(home_, RenewalSharingSource{visibility_rx, cell});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->request, (RequestBytes{1, 7, 0}));

    ASSERT_TRUE(refresh_renewal_request(*state));
    EXPECT_EQ(state->request, (RequestBytes{1, 7, 0})) << "nothing changed";

    visibility.send_replace(true);
    ASSERT_TRUE(refresh_renewal_request(*state));
    EXPECT_EQ(state->request, (RequestBytes{2, 7, 1}));
    EXPECT_FALSE(*state->sharing->visibility.has_changed()) << "the version read is recorded";

    // A new record with equal contents is another record.
    *cell->write() =
        std::make_shared<const home_runtime::SharingRecord>(home_runtime::SharingRecord{.capabilities = 7});
    ASSERT_TRUE(refresh_renewal_request(*state));
    EXPECT_EQ(state->request, (RequestBytes{3, 7, 1}));

    // A failed build keeps what was there.
    home_->fail_next = true;
    visibility.send_replace(false);
    ASSERT_FALSE(rebuild_renewal_request(*state));
    EXPECT_EQ(state->request, (RequestBytes{3, 7, 1}));
    EXPECT_TRUE(state->built_visible);

    // Without a sharing source: visibility false, never rebuilt by a refresh.
    auto plain = start_admission_renewal(home_, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->request, (RequestBytes{4, 0, 0}));
    ASSERT_TRUE(refresh_renewal_request(*plain));
    EXPECT_EQ(plain->request, (RequestBytes{4, 0, 0}));
    home_->fail_next = true;
    EXPECT_FALSE(start_admission_renewal(home_, std::nullopt));
}

TEST_F(AdmissionRenewalTest, RenewByIsTheEarlierOfTheSessionDeadlineAndThePeerSession) {
    auto state = start_admission_renewal(home_, std::nullopt);
    ASSERT_TRUE(state);
    EXPECT_EQ(renew_by_instant(*state, *mesh_, kHost), start_ + 1h) << "no peer session";
    mesh_->peer_expiry = start_ + 30s;
    EXPECT_EQ(renew_by_instant(*state, *mesh_, kHost), start_ + 30s);
    EXPECT_EQ(renewal_authorization_snapshot(*state), start_ + 60s);
    auth::cancel_home_authorization(authorization_);
    auto ended = renewal_authorization_snapshot(*state);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is<ServiceError::HomeReadmissionRequired>());
}

TEST_F(AdmissionRenewalTest, AHostThatAlwaysAnswersLeavesTheStatusAlone) {
    mesh_->on_send = [&] {
        ASSERT_TRUE(auth::renew_home_authorization(authorization_));
        answer();
    };
    const auto generation = status().status_generation;
    start();
    run_until(5min);
    ASSERT_FALSE(task_->is_finished());
    // One renewal 10 s after each answer.
    EXPECT_EQ(mesh_->sent.size(), 30u);
    EXPECT_EQ(mesh_->refreshes, 0);
    EXPECT_EQ(status().status_generation, generation);
    EXPECT_TRUE(mesh_->route_ready.borrow());
    for (const auto& [host, first] : mesh_->evidence)
        EXPECT_TRUE(first) << "every renewal was answered";

    cancellation_.cancel();
    runtime_.run_until_idle();
    EXPECT_TRUE(result());
}

TEST_F(AdmissionRenewalTest, ASilentHostIsRecoveredOnceAndTheTaskEndsAtTheDeadline) {
    start();
    run_until(19s);
    EXPECT_EQ(mesh_->sent.size(), 1u);
    EXPECT_EQ(mesh_->refreshes, 0);

    run_until(20s);
    EXPECT_EQ(status().status_text, "Restoring authenticated VPN route");
    EXPECT_EQ(status().phase, 1);
    EXPECT_EQ(mesh_->refreshes, 1);
    EXPECT_FALSE(mesh_->route_ready.borrow());
    EXPECT_EQ(mesh_->invalidated, (std::vector<std::string>{"client-identity/home-host-identity"}));
    const auto warned = find_event(sink_, "VPN host has not acknowledged admission renewal; refreshing relay topology");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->field("elapsed_seconds"), "20");
    // Right after the refresh, a renewal goes again: the same bytes, as a repeat.
    EXPECT_EQ(mesh_->sent.size(), 2u);
    EXPECT_EQ(mesh_->sent[1], mesh_->sent[0]);

    run_until(59s);
    EXPECT_EQ(mesh_->refreshes, 1) << "one recovery per silence";
    EXPECT_EQ(mesh_->sent.size(), 5u) << "at 10, 20, 30, 40, 50 s";
    ASSERT_FALSE(task_->is_finished());

    run_until(60s);
    auto ended = result();
    ASSERT_FALSE(ended);
    EXPECT_EQ(errors::to_string(ended.error()), "connection to home-host-identity timed out");
    EXPECT_EQ(status().status_text, "VPN host authorization expired while reconnecting");
    EXPECT_EQ(status().phase, 1);
    ASSERT_EQ(mesh_->evidence.size(), 5u);
    EXPECT_TRUE(mesh_->evidence[0].second);
    EXPECT_FALSE(mesh_->evidence[1].second);
}

TEST_F(AdmissionRenewalTest, AFailedFirstDeliveryRecoversAtOnceAndAnAnswerRestoresTheRoute) {
    mesh_->deliveries = {unreachable(), unreachable()};
    start();
    run_until(10s);
    // The failure recovers at once; the renewal after the refresh fails too
    // and only logs.
    EXPECT_EQ(mesh_->sent.size(), 2u);
    EXPECT_EQ(mesh_->refreshes, 1);
    EXPECT_EQ(status().status_text, "Restoring authenticated VPN route");
    EXPECT_EQ(sink_.count(kRenewalLogTarget, "VPN admission renewal could not reach host"), 2u);
    const auto warned = find_event(sink_, "VPN host has not acknowledged admission renewal; refreshing relay topology");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->field("elapsed_seconds"), "10");

    ASSERT_TRUE(auth::renew_home_authorization(authorization_));
    answer();
    run_until(11s);
    EXPECT_EQ(status().status_text, "Connected");
    EXPECT_EQ(status().phase, 2);
    EXPECT_TRUE(mesh_->route_ready.borrow());
    EXPECT_EQ(mesh_->route_cache_resets, 1);
    EXPECT_EQ(home_->builds, 2) << "the answer rebuilds the request";
    run_until(21s);
    EXPECT_EQ(mesh_->sent.size(), 3u) << "10 s after the answer";
    EXPECT_EQ(mesh_->sent.back()[0], 2);
}

TEST_F(AdmissionRenewalTest, AnAnswerStopsARefreshUnderWay) {
    mesh_->refresh_hangs = true;
    start();
    run_until(25s);
    ASSERT_EQ(mesh_->refreshes, 1);
    EXPECT_EQ(mesh_->refreshes_ended, 0);
    EXPECT_EQ(mesh_->sent.size(), 1u) << "no renewal while the refresh runs";
    ASSERT_TRUE(auth::renew_home_authorization(authorization_));
    answer();
    runtime_.run_until_idle();
    EXPECT_EQ(mesh_->refreshes_ended, 1);
    EXPECT_EQ(status().status_text, "Connected");
    EXPECT_TRUE(mesh_->route_ready.borrow());
}

TEST_F(AdmissionRenewalTest, AVisibilityChangeDuringARenewalSendsAgainRightAfterTheAnswer) {
    auto [visibility, visibility_rx] = rt::watch::channel(false);
    start(RenewalSharingSource{visibility_rx, nullptr});
    run_until(12s);
    ASSERT_EQ(mesh_->sent.size(), 1u);
    visibility.send_replace(true);
    run_until(13s);
    EXPECT_EQ(mesh_->sent.size(), 1u) << "awaiting the answer";
    ASSERT_TRUE(auth::renew_home_authorization(authorization_));
    answer();
    run_until(13s);
    ASSERT_EQ(mesh_->sent.size(), 2u);
    EXPECT_EQ(mesh_->sent[1], (RequestBytes{2, 0, 1}));
}

TEST_F(AdmissionRenewalTest, EndsInItsFirstPass) {
    struct Case {
        std::string name;
        std::function<void(AdmissionRenewalTest&)> before;
        std::function<void(const std::expected<void, ServiceError>&)> check;
    };
    const std::vector<Case> cases = {
        {"revocation already set",
         [](AdmissionRenewalTest& t) {
             telemetry::set_relay_observation_capacity(*t.hub_, 1);
             ASSERT_TRUE(telemetry::open_relay_observation(*t.hub_, "relay-a"));
             telemetry::record_relay_access_change(*t.hub_, "relay-a",
                                                   telemetry::RelayAssignment{.assignment_class = 1});
         },
         [](const std::expected<void, ServiceError>& ended) {
             ASSERT_FALSE(ended);
             ASSERT_TRUE(ended.error().is<ServiceError::HomeRejected>());
             const auto& rejected = std::get<ServiceError::HomeRejected>(ended.error().kind);
             EXPECT_EQ(rejected.reason.kind(), errors::HomeRefusalKind::AccessDenied);
             EXPECT_EQ(rejected.message, "Korvane no longer allows this device on this home");
         }},
        {"cancellation beside an answer",
         [](AdmissionRenewalTest& t) {
             t.answer();
             t.cancellation_.cancel();
         },
         [](const std::expected<void, ServiceError>& ended) { EXPECT_TRUE(ended); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionRenewalTest& t = *this;
        t.hub_ = telemetry::new_status_hub();
        t.cancellation_ = rt::CancellationToken{};
        const int builds = t.home_->builds;
        // Both sources are ready before the task's first pass.
        t.start(std::nullopt, false);
        c.before(t);
        t.runtime_.run_until_idle();
        c.check(t.result());
        EXPECT_TRUE(t.mesh_->sent.empty());
        EXPECT_EQ(t.home_->builds, builds + 1) << "only the first request was built: no answer was taken";
    }
    EXPECT_EQ(sink_.count(kRenewalLogTarget, "Home session ended: Korvane relays revoked this device"), 1u);
}

TEST_F(AdmissionRenewalTest, FailuresThatEndTheTask) {
    struct Case {
        std::string name;
        std::function<void(AdmissionRenewalTest&)> arrange;
        rt::Duration at;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the send worker fails", [](AdmissionRenewalTest& t) { t.mesh_->send_throws = true; }, 10s,
         "service state error: VPN admission renewal send worker failed: task panicked: send broke"},
        {"the refresh worker fails", [](AdmissionRenewalTest& t) { t.mesh_->refresh_throws = true; }, 20s,
         "service state error: VPN relay topology refresh worker failed: task panicked: refresh broke"},
        {"the answers stop", [](AdmissionRenewalTest& t) { t.answers_ = rt::watch::channel<std::uint64_t>(0).first; },
         0s, "service state error: VPN admission response channel closed: channel closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mesh_ = std::make_shared<StandInMesh>();
        start(std::nullopt, false);
        c.arrange(*this);
        run_until(clock_->now() - start_ + c.at);
        auto ended = result();
        ASSERT_FALSE(ended);
        EXPECT_EQ(errors::to_string(ended.error()), c.text);
    }

    // The sharing visibility's source going away.
    {
        SCOPED_TRACE("the visibility updates stop");
        auto visibility = std::make_optional(rt::watch::channel(false));
        start(RenewalSharingSource{visibility->second, nullptr}, false);
        visibility.reset();
        runtime_.run_until_idle();
        auto ended = result();
        ASSERT_FALSE(ended);
        EXPECT_EQ(errors::to_string(ended.error()), "service state error: Home sharing visibility updates stopped");
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::renewal
