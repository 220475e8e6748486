// A Home client's admission and the probe of a Home host against a real
// Home host, with the mesh engines in this process on a
// korvane-test-relay on loopback: the host reads its control queue and
// answers each Home admission request in an admission worker
// (`answer_home_admission`) over a packet device that prepares every
// admission. The admission step admits a paired client, installs its
// authorization and takes the lease's home networks as its routes, and
// admits it again after a restart (ReconnectRequired, then Replace). The
// probe reads the host's answers for a paired device, an unpaired one, a
// password host and a host not ready, also when the host answers only in
// the third attempt or not at all; after every probe its own relay client
// is stopped with none of its tasks left in its tracker.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "admission/home_admission/decision_fixture.hpp"
#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/service/home/probe/home_probe.hpp"
#include "mesh_vpn/service/start/home_admission_step.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "support/home_host_over_relay.hpp"
#include "support/ip_values.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
using namespace std::chrono_literals;
using Kind = probe::HomeProbeOutcome::Kind;

constexpr std::uint8_t kHostSeed = 0x51;
constexpr std::uint8_t kClientSeed = 0x61;

using test_support::AdmittingDevice;
using test_support::identity_of;
using test_support::serve_home_requests;

class HomeClientOverRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay_.emplace(folder_.path());
        ASSERT_TRUE(relay_->running()) << relay_->failure();
        auto host = test_support::start_relay_engine(runtime_, relay_->address(), kHostSeed);
        ASSERT_TRUE(host) << errors::to_string(host.error());
        host_engine_ = std::move(*host);
        host_.host->derive_policy = [](const mesh_vpn::home::HostHomePolicy& policy, home_helper::HomePolicyMode mode,
                                       bool strict_dns) {
            return home_helper::validate_home_policy(policy, mode, strict_dns, {}, true);
        };
        handles_ = HomeAdmissionAnswerHandles{.host = host_.host,
                                              .host_link = nullptr,
                                              .device = std::make_shared<AdmittingDevice>(),
                                              .link = engine_home_answer_link(host_engine_.engine),
                                              .recent_activity = std::make_shared<telemetry::RecentEventRing>()};
        identity_path_ = folder_.path() / "probe-identity.key";
        auto probing = identity::load_or_create_identity(identity_path_);
        ASSERT_TRUE(probing);
        probe_identity_.emplace(identity_of(*probing));
    }
    void TearDown() override {
        stop_host();
        if (host_engine_.engine) {
            ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(host_engine_.engine)));
        }
    }

    void serve(std::function<bool()> answering = {}) {
        server_.emplace(runtime_.spawn(
            serve_home_requests(host_engine_.engine, host_engine_.inbox, handles_, std::move(answering), heard_)));
    }
    void stop_host() {
        if (!server_) return;
        server_->abort();
        auto ended = runtime_.block_on(server_->join());
        (void)ended;
        server_.reset();
    }

    // The probe on a manual clock that moves on by 100 ms every few
    // milliseconds once the probe's engine is up; then its relay client
    // must have stopped, with none of its tasks left.
    std::expected<probe::HomeProbeOutcome, ServiceError> run_probe(std::shared_ptr<rt::ManualClock> clock) {
        std::atomic<bool> up{false};
        probe::HomeProbeRequest request{
            .identity_path = identity_path_,
            .host_identity = host_engine_.engine->local_identity,
            .access_password = std::nullopt,
            .seed_relays = {relay_->address()},
            .cancellation = {},
            .clock = clock,
            .on_engine =
                [&](const std::shared_ptr<mesh::MeshEngine>& engine) {
                    probe_engine_ = engine;
                    up = true;
                },
        };
        auto probing = runtime_.spawn(probe::probe_home_host(std::move(request)));
        for (int step = 0; step < 3000 && !probing.is_finished(); ++step) {
            std::this_thread::sleep_for(5ms);
            if (up) clock->advance(100ms);
        }
        auto joined = runtime_.block_on(probing.join());
        EXPECT_TRUE(joined && *joined);
        EXPECT_TRUE(probe_engine_);
        if (probe_engine_) {
            EXPECT_TRUE(probe_engine_->cancellation.is_cancelled());
            EXPECT_TRUE(probe_engine_->network->shutdown.borrow());
            EXPECT_EQ(probe_engine_->network->task_tracker.size(), 0U);
            probe_engine_.reset();
        }
        return std::move(**joined);
    }

    test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "home-client-relay-test")};
    std::optional<test_support::LoopbackRelayProcess> relay_;
    mesh::RunningMeshEngine host_engine_;
    fixture::DecisionHost host_;
    HomeAdmissionAnswerHandles handles_;
    std::optional<rt::JoinHandle<void>> server_;
    std::shared_ptr<std::atomic<int>> heard_ = std::make_shared<std::atomic<int>>(0);
    std::filesystem::path identity_path_;
    std::optional<admission::AuthenticatedIdentity> probe_identity_;
    std::shared_ptr<mesh::MeshEngine> probe_engine_;
};

TEST_F(HomeClientOverRelayTest, TheProbeReadsEachAnswerOfTheHostAndStopsItsRelayClient) {
    serve();
    const admission::AuthenticatedIdentity device = *probe_identity_;
    struct Case {
        std::string name;
        std::function<void()> host;
        std::optional<Kind> outcome;  // none: HomeRejected
    };
    const Case cases[] = {
        {"paired",
         [&] {
             host_.require_password_route({device});
             host_.approve({device});
         },
         Kind::Admitted},
        {"unpaired", [&] { host_.require_password_route({}); }, Kind::PairingRequired},
        {"password host",
         [&] {
             host_.require_password_route({});
             ASSERT_TRUE(host_.install_password());
             host_.approve({}, true, true);
         },
         Kind::PasswordRequired},
        {"host not ready",
         [&] {
             host_.require_password_route({device});
             host_.approve({device}, false);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.host();
        auto probed = run_probe(rt::ManualClock::create());
        if (!c.outcome) {
            ASSERT_FALSE(probed);
            const auto* refused = std::get_if<ServiceError::HomeRejected>(&probed.error().kind);
            ASSERT_NE(refused, nullptr) << errors::to_string(probed.error());
            EXPECT_EQ(refused->reason.kind(), errors::HomeRefusalKind::AccessDenied);
            continue;
        }
        ASSERT_TRUE(probed) << errors::to_string(probed.error());
        EXPECT_EQ(probed->kind, *c.outcome);
        EXPECT_EQ(probed->acceptance.has_value(), c.outcome == Kind::Admitted);
    }
}

TEST_F(HomeClientOverRelayTest, AHostThatAnswersOnlyInTheThirdAttemptStillGivesTheOutcome) {
    host_.require_password_route({*probe_identity_});
    host_.approve({*probe_identity_});
    auto clock = rt::ManualClock::create();
    const rt::Instant third = clock->now() + 40s;
    serve([clock, third] { return clock->now() >= third; });
    auto probed = run_probe(clock);
    ASSERT_TRUE(probed) << errors::to_string(probed.error());
    EXPECT_EQ(probed->kind, Kind::Admitted);
    EXPECT_GE(heard_->load(), 9) << "four deliveries in each of the first two attempts went unanswered";
    EXPECT_GE(clock->now() - (third - 40s), 40s);
}

TEST_F(HomeClientOverRelayTest, ASilentHostLeavesTheProbeUnavailableWithItsRelayClientStopped) {
    host_.require_password_route({*probe_identity_});
    host_.approve({*probe_identity_});
    serve([] { return false; });
    auto probed = run_probe(rt::ManualClock::create());
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.error().is<ServiceError::HomeUnavailable>()) << errors::to_string(probed.error());
    EXPECT_GE(heard_->load(), 4) << "the host heard the probe in every attempt";
}

TEST_F(HomeClientOverRelayTest, APairedClientIsAdmittedAndTakesTheLeasesHomeNetworksAsItsRoutes) {
    const auto device = identity_of(test_support::relay_engine_identity(kClientSeed));
    host_.require_password_route({device});
    host_.approve({device});
    serve();

    // The second admission comes from the same device restarted (a new
    // engine, so a new peer session) and finds its first session at the
    // host: the host asks for a Replace, which the next attempt sends.
    struct Case {
        std::string name;
        bool strict_dns;
        std::vector<platform::records::IpNetwork> routes;
        home_helper::HomeDnsKind dns;
        int requests;
    };
    const Case cases[] = {
        {"strict Home DNS", true, test_support::nets({"192.168.7.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}),
         home_helper::HomeDnsKind::Strict, 1},
        {"current network's DNS", false, test_support::nets({"192.168.7.0/24"}),
         home_helper::HomeDnsKind::CurrentNetwork, 2},
    };
    std::optional<std::array<std::uint8_t, 16>> first_session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = test_support::start_relay_engine(runtime_, relay_->address(), kClientSeed);
        ASSERT_TRUE(client) << errors::to_string(client.error());
        auto prepared = std::make_shared<PreparedMeshService>();
        prepared->engine = client->engine;
        prepared->inbox = std::move(client->inbox);
        const int heard = heard_->load();
        config::AppConfig config;
        config.mode = config::VpnMode::client;
        config.gateway_identity = host_engine_.engine->local_identity;
        config.home_client = mesh_vpn::home::HomeClientProfile{};
        config.home_client->dns_preferences.home_only_strict = c.strict_dns;
        config.routes = test_support::nets({"172.16.0.0/12"});
        auto hub = telemetry::new_status_hub();
        HomeAdmissionStepInputs inputs{.config = std::move(config),
                                       .sharing = std::nullopt,
                                       .status_hub = hub,
                                       .startup = {},
                                       .clock = nullptr,
                                       .link = nullptr};
        auto joined = runtime_.block_on(run_home_admission_step(std::move(inputs), prepared));
        ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(client->engine)));
        ASSERT_TRUE(joined);
        auto& done = *joined;
        ASSERT_TRUE(done) << errors::to_string(done.error());
        // At least: a slow answer may meet a re-delivery.
        EXPECT_GE(heard_->load() - heard, c.requests);

        EXPECT_EQ(done->config->routes, c.routes);
        EXPECT_EQ(done->gateway_ipv4, test_support::ip("10.77.0.1"));
        EXPECT_EQ(done->gateway_ipv6, test_support::ip("fd77:a4c1:5e29::1"));
        ASSERT_TRUE(done->admission_view.home_authorization);
        const HomeClientAuthorization& admitted = *done->admission_view.home_authorization;
        EXPECT_EQ(admitted.admitted->policy.dns_kind, c.dns);
        EXPECT_EQ(admitted.authorization.home_session_id(), admitted.admitted->session_id.bytes());
        if (first_session) {
            EXPECT_NE(admitted.authorization.home_session_id(), *first_session) << "replaced";
        }
        first_session = admitted.authorization.home_session_id();
        EXPECT_EQ(admitted.authorization.policy_generation(), fixture::kPolicyGeneration);
        EXPECT_TRUE(admission::home_authorization::check_home_authorization_current(admitted.authorization));
        // Installed at the Home client state: observations are taken under it.
        EXPECT_TRUE(telemetry::set_home_dns_observation(*hub, admitted.authorization, std::nullopt));
        EXPECT_EQ(telemetry::home_internet_availability(*hub),
                  errors::HomeInternetAvailability(errors::HomeInternetAvailable{}));
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
