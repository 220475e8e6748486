// The live-endpoint checks against a korvane-test-relay process on
// loopback: engine A sends engine B a message over their peer session, and
// the endpoint record B received with it is live until the session expires
// (B's manual clock one nanosecond past its expiry), the session is
// replaced, or B's engine is cancelled. The record resolved here also keeps
// answering through the Home endpoint record it becomes.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr const char* kNoEndpoint =
    "security validation failed: Home payload has no matching live authenticated endpoint";

std::string error_text(const std::expected<void, ServiceError>& result) {
    return result ? "" : errors::to_string(result.error());
}

class LiveEndpointOverRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay_.emplace(folder_.path());
        ASSERT_TRUE(relay_->running()) << relay_->failure();
        a_ = start(41, nullptr);
        b_ = start(42, b_clock_);
        ASSERT_TRUE(a_.engine && b_.engine);
    }
    void TearDown() override {
        for (auto* running : {&a_, &b_}) {
            if (!running->engine) continue;
            ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(running->engine)));
        }
    }

    mesh::RunningMeshEngine start(std::uint8_t seed, std::shared_ptr<rt::ManualClock> clock) {
        // A manual clock stands still during the start: the relay answers
        // long before any timer of the start would run out.
        auto started = test_support::start_relay_engine(runtime_, relay_->address(), seed, std::move(clock));
        EXPECT_TRUE(started) << (started ? "" : errors::to_string(started.error()));
        return started ? std::move(*started) : mesh::RunningMeshEngine{};
    }

    // One message from A to B; the endpoint record B received it with.
    mesh::EngineMessage a_to_b() {
        std::vector<std::uint8_t> payload(64, 0x5a);
        payload[4] = 'X';  // no file identifier of the engine's own: the data queue
        auto sending = runtime_.spawn(mesh::send_to_peer(a_.engine, b_.engine->local_key, payload));
        // B's timers run on its manual clock: it moves on while A's send
        // waits for B to be reachable.
        for (int step = 0; step < 600 && !sending.is_finished(); ++step) {
            std::this_thread::sleep_for(10ms);
            b_clock_->advance(100ms);
        }
        auto sent = runtime_.block_on(sending.join()).value().value();
        EXPECT_TRUE(sent) << (sent ? "" : errors::to_string(sent.error()));
        auto got = runtime_.block_on(rt::timeout(*rt::system_clock(), 20s, mesh::recv_engine_message(b_.inbox, true)));
        EXPECT_TRUE(got && *got && **got);
        if (!got || !*got || !**got) return {};
        EXPECT_TRUE((**got)->delivery.authenticated);
        return std::move(***got);
    }

    std::expected<void, ServiceError> check(const mesh::EngineMessage& message) {
        return require_live_home_endpoint(*b_.engine, message.sender, message.delivery.session);
    }

    test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "live-endpoint-test")};
    std::optional<test_support::LoopbackRelayProcess> relay_;
    std::shared_ptr<rt::ManualClock> b_clock_ = rt::ManualClock::create();
    mesh::RunningMeshEngine a_;
    mesh::RunningMeshEngine b_;
};

TEST_F(LiveEndpointOverRelayTest, ARecordIsLiveUntilItsSessionExpires) {
    const mesh::EngineMessage message = a_to_b();
    ASSERT_FALSE(message.sender.empty());
    EXPECT_EQ(error_text(check(message)), "");
    EXPECT_EQ(error_text(check_live_home_session(*b_.engine, message.sender, message.delivery.session)), "");

    auto live = find_live_home_session(*b_.engine, message.sender, message.delivery.session);
    ASSERT_TRUE(live) << errors::to_string(live.error());
    EXPECT_EQ(live->record->peer_identity(), message.sender);
    EXPECT_EQ(error_text(home_runtime::resolve_live_home_endpoint(*live->context, *live->record)), "");

    // The record names another peer, or differs in its kind or context.
    EXPECT_EQ(error_text(require_live_home_endpoint(*b_.engine, b_.engine->local_identity, message.delivery.session)),
              kNoEndpoint);
    auto other_kind = message.delivery.session;
    other_kind.kind ^= 1;
    EXPECT_EQ(error_text(require_live_home_endpoint(*b_.engine, message.sender, other_kind)), kNoEndpoint);
    auto other_context = message.delivery.session;
    other_context.context[5] ^= 1;
    EXPECT_EQ(error_text(require_live_home_endpoint(*b_.engine, message.sender, other_context)), kNoEndpoint);

    const rt::Instant expiry = message.delivery.session.expiry;
    ASSERT_LT(b_clock_->now(), expiry);
    b_clock_->advance(expiry - b_clock_->now() - 1ns);
    EXPECT_EQ(error_text(check(message)), "");
    b_clock_->advance(2ns);
    EXPECT_EQ(error_text(check(message)), kNoEndpoint);
    EXPECT_EQ(error_text(home_runtime::resolve_live_home_endpoint(*live->context, *live->record)), kNoEndpoint);
    EXPECT_FALSE(find_live_home_session(*b_.engine, message.sender, message.delivery.session));
}

TEST_F(LiveEndpointOverRelayTest, AReplacedSessionOrACancelledEngineEndsTheRecord) {
    const mesh::EngineMessage first = a_to_b();
    ASSERT_EQ(error_text(check(first)), "");

    // Both ends drop the session; the next message sets up a new one.
    ASSERT_TRUE(corvat::network::invalidate_peer_session(*b_.engine->network, b_.engine->local_identity, first.sender));
    ASSERT_TRUE(corvat::network::invalidate_peer_session(*a_.engine->network, a_.engine->local_identity,
                                                         b_.engine->local_identity));
    const mesh::EngineMessage second = a_to_b();
    ASSERT_NE(second.delivery.session.session_id, first.delivery.session.session_id);
    EXPECT_EQ(error_text(check(second)), "");
    EXPECT_EQ(error_text(check(first)), kNoEndpoint);

    auto live = resolve_live_home_endpoint(*b_.engine, second.sender, second.delivery.session);
    ASSERT_TRUE(live);
    b_.engine->cancellation.cancel();
    EXPECT_EQ(error_text(check(second)), kNoEndpoint);
    EXPECT_EQ(errors::to_string(resolve_live_home_endpoint(*b_.engine, second.sender, second.delivery.session).error()),
              "security validation failed: Home payload has no matching live authenticated endpoint");
    EXPECT_EQ(error_text(home_runtime::resolve_live_home_endpoint(*live->context, *live->record)), kNoEndpoint);
}

// B as a Home client whose host is A: the host's acceptance of B's renewal
// counts only over the live session it came on, and then binds B's
// authorization to that session.
TEST_F(LiveEndpointOverRelayTest, ARenewalAcknowledgementBindsTheAuthorizationToTheLiveSession) {
    namespace authz = admission::home_authorization;
    const mesh::EngineMessage message = a_to_b();
    ASSERT_FALSE(message.sender.empty());
    const PeerSessionBinding binding{message.delivery.session.expiry, message.delivery.session.session_id};
    authz::HomeLeaseRecord lease;
    lease.home_session_id.fill(0x21);
    lease.policy_generation = 3;
    std::array<std::uint8_t, 16> ids{};
    ids.fill(0x21);
    home_helper::HomeNetworkPolicy policy;
    policy.policy_generation = 3;
    auto admitted = std::make_shared<vpn_messages::HomeAcceptance>(
        vpn_messages::HomeAcceptance{.tunnel_ipv4 = asio::ip::make_address("10.77.0.5"),
                                     .tunnel_ipv6 = asio::ip::make_address("fd77::5"),
                                     .attempt_id = *mesh_vpn::home::require_home_attempt_id(ids),
                                     .session_id = *mesh_vpn::home::require_home_session_id(ids),
                                     .policy = policy,
                                     .host_name = std::nullopt,
                                     .directory_available = false,
                                     .dns_observation = std::nullopt,
                                     .home_internet = std::nullopt});
    const HomeClientAuthorization client{authz::create_active_home_authorization(b_clock_, lease, binding), admitted};
    auto hub = telemetry::new_status_hub();
    ASSERT_TRUE(telemetry::install_home_client_authorization(*hub, client.authorization.view_handle()));

    const auto request = begin_home_renewal(client, 0, false);
    ASSERT_TRUE(request) << errors::to_string(request.error());
    auto answer = *admitted;
    answer.attempt_id =
        std::get<vpn_messages::HomeAdmissionRequest>(*vpn_messages::decode_home_control(*request)).attempt_id;

    // Named as coming from another peer, the session is not live for it.
    const auto stranger = apply_home_renewal_acknowledgement(*b_.engine, b_.engine->local_identity,
                                                             message.delivery.session, client, answer, *hub);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(errors::to_string(stranger.error()), kNoEndpoint);
    // An answer to an attempt not in flight changes nothing.
    EXPECT_FALSE(apply_home_renewal_acknowledgement(*b_.engine, message.sender, message.delivery.session, client,
                                                    *admitted, *hub)
                     .value());

    const auto applied =
        apply_home_renewal_acknowledgement(*b_.engine, message.sender, message.delivery.session, client, answer, *hub);
    ASSERT_TRUE(applied) << errors::to_string(applied.error());
    ASSERT_TRUE(*applied);
    const home_runtime::HomeEndpointHandles& bound = (*applied)->handles;
    EXPECT_EQ(bound.record->peer_identity(), message.sender);
    EXPECT_EQ(error_text(home_runtime::authorize_home_payload(bound)), "");
    EXPECT_EQ(authz::home_authorization_deadline(client.authorization).value(), b_clock_->now() + 60s);
    // The bound authorization ends with the session.
    b_clock_->advance(message.delivery.session.expiry - b_clock_->now());
    EXPECT_NE(error_text(home_runtime::authorize_home_payload(bound)), "");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
