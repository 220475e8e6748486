// The Home host's admission answer between two mesh engines on a
// korvane-test-relay on loopback: the client engine sends its requests
// over the relay, the host answers each in an admission worker over a
// scripted packet device, and the client reads the answers from its inbox.
// A refused Initial loses its peer session before the refusal arrives, a
// refused Renew keeps it; an accepted Initial drops it, a confirmed Renew
// keeps it and logs no acceptance; a DNS observation that cannot be read
// while the authorization is current is left out with one warning, and
// ends the worker once the authorization changed; a probe is accepted
// without an observation or an address; a failed preparation whose
// retirement fails too is still answered Busy.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/service/home/presence_answer.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
using errors::HomeRefusalKind;
using namespace std::chrono_literals;
using vpn_messages::HomeAcceptance;
using vpn_messages::HomeAdmissionRequest;
using vpn_messages::HomeOperation;
using vpn_messages::HomeRejection;

// The engines and the fixture's identities must come from the same seeds: start(kClientSeed) makes
// the engine whose sender text exchange() compares with client(), and client() derives its
// identity from kClientSeed too. Changing one without the other breaks the approval and the sender
// check.
constexpr std::uint8_t kHostSeed = 61;
constexpr std::uint8_t kClientSeed = 62;

// Each call is counted before its outcome is chosen, so a scripted failure counts like a success.
// The counters are atomic because the worker's coroutine runs on the runtime while the test body
// reads them from its own thread; the two flags are plain and are set before an exchange starts.
class ScriptedDevice final : public HomeAdmissionDevice {
public:
    rt::Task<std::expected<void, ServiceError>> prepare_home_admission(admission::AdmissionEntryPtr) override {
        ++prepared;
        if (prepares) co_return std::expected<void, ServiceError>{};
        co_return std::unexpected(ServiceError{ServiceError::State{"forwarder stack failed"}});
    }
    rt::Task<std::expected<void, ServiceError>> retire_home_admission(admission::AdmissionEntryPtr) override {
        ++retired;
        if (retires) co_return std::expected<void, ServiceError>{};
        co_return std::unexpected(ServiceError{ServiceError::State{"forwarder did not stop"}});
    }
    bool prepares = true;
    bool retires = true;
    std::atomic<int> prepared{0};
    std::atomic<int> retired{0};
};

// The engine's link, noting the order of the host's steps ("live",
// "drop", "circuit", "bind", "authorized") as it passes them on.
class RecordingLink final : public HomeAnswerLink {
public:
    // Wraps the real link instead of replacing it, so the messages still cross the relay and the
    // recorded order is that of real sends.
    explicit RecordingLink(std::shared_ptr<HomeAnswerLink> engine) : engine_(std::move(engine)) {}
    std::expected<void, ServiceError> require_live_endpoint(const admission::AuthenticatedIdentity& client,
                                                            const HomeEndpointRecordBytes& endpoint) override {
        // The step is noted before the call is passed on, here and in the other methods, so a step
        // that the engine refuses still shows up in the list.
        steps.push_back("live");
        return engine_->require_live_endpoint(client, endpoint);
    }
    std::expected<void, ServiceError> invalidate_peer_session(const admission::AuthenticatedIdentity& client) override {
        // exchange() searches for exactly this word to decide whether the session was kept, so the
        // spelling here and there must stay the same.
        steps.push_back("drop");
        return engine_->invalidate_peer_session(client);
    }
    rt::Task<std::expected<void, ServiceError>> send_circuit_only(const admission::AuthenticatedIdentity& client,
                                                                  vpn_messages::Bytes payload) override {
        steps.push_back("circuit");
        return engine_->send_circuit_only(client, std::move(payload));
    }
    std::expected<home_runtime::HomeEndpointHandles, ServiceError> bind_endpoint(
        const admission::home_authorization::HomeAuthorization& authorization,
        const admission::AuthenticatedIdentity& client, const HomeEndpointRecordBytes& endpoint) override {
        steps.push_back("bind");
        return engine_->bind_endpoint(authorization, client, endpoint);
    }
    rt::Task<std::expected<void, ServiceError>> send_authorized(
        admission::home_authorization::HomeAuthorization authorization, const admission::AuthenticatedIdentity& client,
        vpn_messages::Bytes payload) override {
        steps.push_back("authorized");
        return engine_->send_authorized(std::move(authorization), client, std::move(payload));
    }
    // Has no lock: exchange() reads and clears it only after block_on has returned the worker's
    // result, when the worker takes no more steps.
    std::vector<std::string> steps;

private:
    std::shared_ptr<HomeAnswerLink> engine_;
};

// What one exchange came to.
struct Exchange {
    // The worker's own outcome, which is separate from what the client was told. When preparation
    // and retirement both fail, this holds an error while `answer` holds a Busy rejection.
    std::expected<void, ServiceError> result;
    // The host did not drop its peer session with the client.
    bool session_kept = false;
    // The host's steps in order.
    std::string steps;
    // The answer the client read, when one was expected.
    std::optional<vpn_messages::HomeControlFrame> answer;
};

class HomeAdmissionOverRelayTest : public ::testing::Test {
protected:
    // The order matters: the relay must run before the engines are given its address, and the link
    // wraps the host engine, so it can only be built once that engine exists. A failed assertion
    // here skips the test body, but TearDown still runs.
    void SetUp() override {
        relay_.emplace(folder_.path());
        ASSERT_TRUE(relay_->running()) << relay_->failure();
        host_engine_ = start(kHostSeed);
        client_engine_ = start(kClientSeed);
        ASSERT_TRUE(host_engine_.engine && client_engine_.engine);
        // Approves the client for every test by default. The refusal test calls approve again with
        // another device and counts on the new list taking the place of this one.
        host_.approve({client()});
        link_ = std::make_shared<RecordingLink>(engine_home_answer_link(host_engine_.engine));
        // exchange() passes this same object each time, so a test can swap one handle, such as
        // read_dns_observation, between two exchanges. The device and the ring are shared with the
        // fixture, which reads their state afterwards.
        handles_ = HomeAdmissionAnswerHandles{
            .host = host_.host, .host_link = nullptr, .device = device_, .link = link_, .recent_activity = ring_};
    }
    void TearDown() override {
        for (auto* running : {&host_engine_, &client_engine_}) {
            // An engine is missing when SetUp stopped early or its start failed; there is nothing
            // to shut down then.
            if (!running->engine) continue;
            ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(running->engine)));
        }
    }

    // A fatal assertion needs a function returning void, so a failed start is reported as a plain
    // failure and an empty engine is returned. SetUp then stops on the missing engine.
    mesh::RunningMeshEngine start(std::uint8_t seed) {
        auto started = test_support::start_relay_engine(runtime_, relay_->address(), seed);
        EXPECT_TRUE(started) << (started ? "" : errors::to_string(started.error()));
        return started ? std::move(*started) : mesh::RunningMeshEngine{};
    }

    static admission::AuthenticatedIdentity client() { return fixture::device_identity(kClientSeed); }

    std::optional<mesh::EngineMessage> received(mesh::RunningMeshEngine& at) {
        // The engines and the relay process work in real time, so the wait uses the system clock,
        // with 20 s as the upper limit for a message that never comes.
        auto got = runtime_.block_on(rt::timeout(*rt::system_clock(), 20s, mesh::recv_engine_message(at.inbox, true)));
        // Three layers are checked from the outside in: the outcome of block_on, the time-out
        // around the receive, and the received message itself. A failure in any of them becomes
        // nullopt, so callers cannot tell a time-out from a closed inbox.
        if (!got || !*got || !**got) return std::nullopt;
        return std::move(***got);
    }

    // The client sends `request`; the host answers it in a worker; the
    // client reads the answer when `answered`.
    Exchange exchange(const HomeAdmissionRequest& request, bool answered = true) {
        // Starts out as an error, so that an early return before the host has answered can never
        // pass for a successful exchange.
        Exchange out{std::unexpected(ServiceError{ServiceError::State{"no request arrived"}}), false, "", std::nullopt};
        auto bytes = vpn_messages::encode_home_request(request);
        EXPECT_TRUE(bytes) << errors::to_string(bytes.error());
        // As a client redelivers its request: the relay may not have the
        // host's attachment for a new session at once.
        std::expected<mesh::DeliveryReceipt, ServiceError> sent =
            std::unexpected(ServiceError{ServiceError::State{""}});
        // `sent` begins as an error to let the loop start, and the first success ends it. The
        // pause comes before every try but the first, so 20 tries wait at most 19 times 250 ms, or
        // 4.75 s, plus the time of the sends themselves.
        for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(250ms);
            sent = runtime_
                       .block_on(mesh::send_circuit_only(client_engine_.engine, host_engine_.engine->local_key, *bytes))
                       .value();
        }
        EXPECT_TRUE(sent) << errors::to_string(sent.error());
        auto arrived = received(host_engine_);
        EXPECT_TRUE(arrived);
        if (!arrived) return out;
        EXPECT_TRUE(arrived->delivery.authenticated);
        // Proves that the relay delivered the request under the identity handed to
        // answer_home_admission below, which takes client() and not the sender of the message.
        EXPECT_EQ(arrived->sender, client().text());
        auto decoded = vpn_messages::decode_home_request_frame(arrived->payload);
        EXPECT_TRUE(decoded && std::holds_alternative<HomeAdmissionRequest>(*decoded));
        if (!decoded) return out;

        // The host works on the request as decoded from the wire and on the session the message
        // arrived over, not on the test's own copies. block_on returns when the worker has ended,
        // which makes the recorded steps complete at this point.
        auto joined = runtime_.block_on(answer_home_admission(host_engine_.engine, client(),
                                                              std::get<HomeAdmissionRequest>(*decoded),
                                                              arrived->delivery.session, handles_));
        EXPECT_TRUE(joined);
        if (joined) out.result = std::move(*joined);
        // Derived from the recorded steps alone: "live circuit" gives true, "live drop circuit"
        // gives false.
        out.session_kept = std::ranges::find(link_->steps, "drop") == link_->steps.end();
        for (const auto& step : link_->steps)
            out.steps += (out.steps.empty() ? "" : " ") + step;
        // Cleared before any further return, so the next exchange in the same test lists its own
        // steps only.
        link_->steps.clear();
        // Without an expected answer the function must leave here, or received() would sit out its
        // full 20 s. The client's session is then not invalidated, so the next request still finds
        // it in place.
        if (!answered) return out;
        auto answer = received(client_engine_);
        EXPECT_TRUE(answer);
        if (!answer) return out;
        EXPECT_EQ(answer->sender, host_engine_.engine->local_identity);
        // The client's attempt ends: its next request sets up a session of
        // its own again.
        EXPECT_TRUE(corvat::network::invalidate_peer_session(*client_engine_.engine->network,
                                                             client_engine_.engine->local_identity,
                                                             host_engine_.engine->local_identity));
        auto frame = vpn_messages::decode_home_control(answer->payload);
        EXPECT_TRUE(frame) << (frame ? "" : errors::to_string(frame.error()));
        if (frame) out.answer = std::move(*frame);
        return out;
    }

    // Changes the operation and nothing else. A Renew made this way names no session, so a caller
    // has to fill in the session id and the policy generation, or use renewal().
    static HomeAdmissionRequest request(HomeOperation operation, std::uint8_t attempt) {
        auto request = fixture::initial_request(attempt);
        request.operation = operation;
        return request;
    }
    // Takes the session id and the policy generation from an acceptance the host really gave,
    // which is what lets the host confirm the session instead of refusing it. The attempt number
    // must be new, as the answer is matched against it.
    static HomeAdmissionRequest renewal(const HomeAcceptance& accepted, std::uint8_t attempt) {
        auto request = fixture::initial_request(attempt);
        request.operation = HomeOperation::Renew;
        request.session_id = accepted.session_id;
        request.known_policy_generation = accepted.policy.policy_generation;
        return request;
    }

    // An admitted lease: the Initial's acceptance.
    std::optional<HomeAcceptance> admit() {
        // Uses attempt 1, so tests that call this number their own requests from 2 on to keep the
        // answers apart.
        const Exchange admitted = exchange(request(HomeOperation::Initial, 1));
        EXPECT_TRUE(admitted.result) << errors::to_string(admitted.result.error());
        EXPECT_TRUE(admitted.answer && std::holds_alternative<HomeAcceptance>(*admitted.answer));
        if (!admitted.answer || !std::holds_alternative<HomeAcceptance>(*admitted.answer)) return std::nullopt;
        return std::get<HomeAcceptance>(*admitted.answer);
    }

    // Members are destroyed in reverse order, so the relay process ends before its folder is
    // removed, and the engines and handles go before the runtime they run on.
    test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "home-answer-test")};
    std::optional<test_support::LoopbackRelayProcess> relay_;
    mesh::RunningMeshEngine host_engine_;
    mesh::RunningMeshEngine client_engine_;
    fixture::DecisionHost host_;
    std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
    std::shared_ptr<telemetry::RecentEventRing> ring_ = std::make_shared<telemetry::RecentEventRing>();
    std::shared_ptr<RecordingLink> link_;
    HomeAdmissionAnswerHandles handles_;
};

TEST_F(HomeAdmissionOverRelayTest, ARefusedInitialLosesItsSessionARefusedRenewKeepsIt) {
    // Not approved: AccessDenied, noted once in the recent activity.
    host_.approve({fixture::device_identity(1)});
    const Exchange denied = exchange(request(HomeOperation::Initial, 1));
    ASSERT_TRUE(denied.result) << errors::to_string(denied.result.error());
    // No "bind" appears because a refused client gets no endpoint handles. The refusal then takes
    // the circuit-only path, which needs no authorization.
    EXPECT_EQ(denied.steps, "live drop circuit") << "the session goes before the refusal is sent";
    ASSERT_TRUE(denied.answer && std::holds_alternative<HomeRejection>(*denied.answer));
    EXPECT_EQ(std::get<HomeRejection>(*denied.answer).refusal.kind(), HomeRefusalKind::AccessDenied);
    EXPECT_EQ(std::get<HomeRejection>(*denied.answer).attempt_id, test_support::attempt(1));
    EXPECT_EQ(telemetry::read_recent_events(*ring_).size(), 1u);

    // Approved, but renewing a session the host does not know.
    host_.approve({client()});
    auto unknown = request(HomeOperation::Renew, 2);
    // Any bytes of the right shape will do: attempt 9 is never sent, so its bytes make a
    // well-formed session id that the host has not issued.
    unknown.session_id = *mesh_vpn::home::require_home_session_id(test_support::attempt(9).bytes());
    unknown.known_policy_generation = fixture::kPolicyGeneration;
    const Exchange stale = exchange(unknown);
    ASSERT_TRUE(stale.result) << errors::to_string(stale.result.error());
    // The same path as the refused Initial, minus the "drop". The client may have a working
    // session that this refusal must not take away.
    EXPECT_EQ(stale.steps, "live circuit");
    ASSERT_TRUE(stale.answer && std::holds_alternative<HomeRejection>(*stale.answer));
    // The exact refusal kind is left open; what counts is that it is not an access denial, since
    // the next check relies on that difference.
    EXPECT_NE(std::get<HomeRejection>(*stale.answer).refusal.kind(), HomeRefusalKind::AccessDenied);
    EXPECT_EQ(telemetry::read_recent_events(*ring_).size(), 1u) << "only access denials are noted";
    // Covers both exchanges: neither refusal got as far as the packet device.
    EXPECT_EQ(device_->prepared.load(), 0);
}

TEST_F(HomeAdmissionOverRelayTest, ANewLeaseDropsTheSessionAConfirmedRenewalKeepsIt) {
    platform::logging::TestSink sink("mesh_vpn::service::home=debug");
    // Compared as a difference, so the test does not depend on the size of the fixture's address
    // pool.
    const std::size_t free = host_.context().address_pool()->free_count();
    const Exchange admitted = exchange(request(HomeOperation::Initial, 1));
    ASSERT_TRUE(admitted.result) << errors::to_string(admitted.result.error());
    // Endpoint binding and the liveness check come before the session is dropped, and the answer
    // goes out last, over the authorized path instead of the circuit-only one that refusals use.
    EXPECT_EQ(admitted.steps, "bind live drop authorized");
    ASSERT_TRUE(admitted.answer && std::holds_alternative<HomeAcceptance>(*admitted.answer));
    const auto accepted = std::get<HomeAcceptance>(*admitted.answer);
    EXPECT_EQ(accepted.tunnel_ipv4.to_string(), "10.77.0.2");
    EXPECT_EQ(accepted.attempt_id, test_support::attempt(1));
    EXPECT_EQ(accepted.policy.policy_generation, fixture::kPolicyGeneration);
    EXPECT_EQ(accepted.host_name, "Home");
    EXPECT_FALSE(accepted.dns_observation) << "nothing observed yet";
    EXPECT_EQ(accepted.home_internet, errors::HomeInternetAvailability(errors::HomeInternetAvailable{}));
    EXPECT_EQ(device_->prepared.load(), 1);
    // One lease takes exactly one address from the pool.
    EXPECT_EQ(host_.context().address_pool()->free_count(), free - 1);
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home admission accepted"), 1u);

    const Exchange renewed = exchange(renewal(accepted, 2));
    ASSERT_TRUE(renewed.result) << errors::to_string(renewed.result.error());
    // Apart from the missing "drop", these are the steps of the new lease. The renewal answers
    // within the session that is already there.
    EXPECT_EQ(renewed.steps, "bind live authorized");
    ASSERT_TRUE(renewed.answer && std::holds_alternative<HomeAcceptance>(*renewed.answer));
    const auto again = std::get<HomeAcceptance>(*renewed.answer);
    // The session stays the same while the attempt id follows the new request, so the client can
    // match the answer to its renewal.
    EXPECT_EQ(again.session_id, accepted.session_id);
    EXPECT_EQ(again.attempt_id, test_support::attempt(2));
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home admission confirmed the current session"), 1u);
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home admission accepted"), 1u) << "a renewal logs no acceptance";
    EXPECT_EQ(device_->prepared.load(), 1) << "a confirmed session prepares nothing";
}

TEST_F(HomeAdmissionOverRelayTest, AnUnreadableObservationIsLeftOutWhileCurrentAndEndsTheWorkerAfterAChange) {
    const auto admitted = admit();
    ASSERT_TRUE(admitted);
    const HomeAcceptance& accepted = *admitted;
    // Created after the admission, so the Initial's events are not in the counts below.
    platform::logging::TestSink sink("mesh_vpn::service::home=debug");
    const auto entry = admission::find_current_admission(host_.context(), client());
    ASSERT_TRUE(entry && entry->home());
    // Reaches into the state behind the host's own entry. The host's next read of the observation
    // fails, while the authorization itself stays current.
    entry->home()->authorization.shared()->dns_observations().write()->exhausted = true;

    const Exchange current = exchange(renewal(accepted, 2));
    ASSERT_TRUE(current.result) << errors::to_string(current.result.error());
    ASSERT_TRUE(current.answer && std::holds_alternative<HomeAcceptance>(*current.answer));
    // The renewal is still accepted; only the observation is missing from it.
    EXPECT_FALSE(std::get<HomeAcceptance>(*current.answer).dns_observation);
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home DNS observation is unavailable"), 1u);
    for (const auto& event : sink.events()) {
        if (event.message == "Home DNS observation is unavailable") {
            EXPECT_EQ(event.field("error"), "service state error: Home DNS observation counter is exhausted");
        }
    }

    // The authorization ends while the observation is read: nothing is sent.
    handles_.read_dns_observation = [](const home_runtime::HomeEndpointHandles& handles)
        -> std::expected<std::optional<home_runtime::HomeDnsObservation>, ServiceError> {
        // Cancels first and returns the error afterwards, so the authorization is already over
        // when the worker handles the failure. The read error is the kind seen in the first half
        // of the test, which leaves the changed authorization as the only difference.
        admission::home_authorization::cancel_home_authorization(handles.authorization);
        return std::unexpected(home_runtime::dns_observation_exhausted());
    };
    // No answer is expected, so the client does not wait for one here; whether something was sent
    // after all shows in the next exchange.
    const Exchange changed = exchange(renewal(accepted, 3), false);
    ASSERT_FALSE(changed.result);
    // The worker reports the lost authorization, not the exhausted counter that the read returned.
    EXPECT_TRUE(changed.result.error().is<ServiceError::HomeReadmissionRequired>())
        << errors::to_string(changed.result.error());
    // Still the one warning from the first renewal, as the sink has been in place since then: the
    // second failed read added none.
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home DNS observation is unavailable"), 1u);
    // The next thing the client hears answers its next request.
    handles_.read_dns_observation = read_latest_home_dns_observation;
    // The client reads its inbox in order, so an answer wrongly sent for attempt 3 would be read
    // here first and would fail the check for attempt 4.
    const Exchange next = exchange(renewal(accepted, 4));
    ASSERT_TRUE(next.answer);
    std::visit(
        [](const auto& frame) {
            // Frame types without an attempt id are passed over. The kind of answer is left open,
            // because the authorization was cancelled in the step before.
            if constexpr (requires { frame.attempt_id; }) {
                EXPECT_EQ(frame.attempt_id, test_support::attempt(4));
            }
        },
        *next.answer);
}

TEST_F(HomeAdmissionOverRelayTest, AProbeIsAcceptedWithoutObservationOrAddress) {
    platform::logging::TestSink sink("mesh_vpn::service::home=debug");
    const std::size_t free = host_.context().address_pool()->free_count();
    const Exchange probed = exchange(request(HomeOperation::Probe, 5));
    ASSERT_TRUE(probed.result) << errors::to_string(probed.result.error());
    // A probe loses its session like an accepted Initial, although it leaves no lease behind.
    EXPECT_FALSE(probed.session_kept);
    ASSERT_TRUE(probed.answer && std::holds_alternative<HomeAcceptance>(*probed.answer));
    const auto& accepted = std::get<HomeAcceptance>(*probed.answer);
    EXPECT_EQ(accepted.attempt_id, test_support::attempt(5));
    EXPECT_FALSE(accepted.dns_observation);
    EXPECT_EQ(host_.context().address_pool()->free_count(), free);
    // Together with the unchanged address count and the unprepared device, this shows that the
    // accepted probe left nothing on the host to be retired later.
    EXPECT_EQ(admission::find_current_admission(host_.context(), client()), nullptr);
    EXPECT_EQ(device_->prepared.load(), 0);
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home probe admitted without a lease"), 1u);
    EXPECT_EQ(sink.count(kHomeLogTarget, "Home admission accepted"), 0u);
}

TEST_F(HomeAdmissionOverRelayTest, FailedPreparationAndRetirementStillDeliverBusy) {
    // Both flags are needed: the first makes the preparation fail, and the second makes the
    // clean-up after it fail as well.
    device_->prepares = false;
    device_->retires = false;
    const Exchange failed = exchange(request(HomeOperation::Initial, 1));
    ASSERT_FALSE(failed.result);
    // The later error wins: the worker ends with the retirement's failure, not with "forwarder
    // stack failed" from the preparation.
    EXPECT_EQ(errors::to_string(failed.result.error()), "service state error: forwarder did not stop");
    EXPECT_FALSE(failed.session_kept);
    ASSERT_TRUE(failed.answer && std::holds_alternative<HomeRejection>(*failed.answer));
    const auto& busy = std::get<HomeRejection>(*failed.answer);
    EXPECT_EQ(busy.refusal.kind(), HomeRefusalKind::Busy);
    // The client gets a fixed sentence; the text of the device's error stays in the worker's
    // result on the host.
    EXPECT_EQ(busy.message, "Home admission could not be prepared");
    EXPECT_EQ(device_->retired.load(), 1);
    // The admission is gone even though its retirement failed, so the client is not left with a
    // half-prepared entry.
    EXPECT_EQ(admission::find_current_admission(host_.context(), client()), nullptr);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
