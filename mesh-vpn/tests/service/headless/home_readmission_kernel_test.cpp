// The headless service run with real native Home sessions: the built
// korvane-vpn-helper in an isolated host (with the stand-in logind and
// resolvectl) and a Home host's engine in this process on a
// korvane-test-relay. The host goes away while the client is connected:
// the session ends once its Home authorization runs out, the service
// readmits, and the next session is connected again once the host is back.
// Takes about a minute and a half: the authorization's lifetime on the
// system clock.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "admission/home_admission/decision_fixture.hpp"
#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/native_home/readmission/readmission_policy.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/headless/home_readmission_service.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_host_over_relay.hpp"
#include "support/isolated_host.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/stand_in_system.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::headless {
namespace {

namespace rt = platform::runtime;
namespace fixture = mesh_vpn::admission::home_admission::testing;
using namespace std::chrono_literals;
using Result = std::expected<void, ServiceError>;

constexpr std::uint8_t kHostSeed = 0x61;

bool settled(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return done();
}

// The Home host that the client's sessions reach: its engine on the relay
// and its loop for Home requests, started and stopped by the test; its
// admission decisions (with the client paired and approved) outlive it.
class StoppableHomeHost {
public:
    StoppableHomeHost(rt::Runtime& runtime, std::string relay, const relay::crypto::IdentityKey& client)
        : runtime_(runtime), relay_(std::move(relay)) {
        decisions_.host->derive_policy = [](const mesh_vpn::home::HostHomePolicy& policy,
                                            home_helper::HomePolicyMode mode, bool strict_dns) {
            return home_helper::validate_home_policy(policy, mode, strict_dns, {}, true);
        };
        const auto device = test_support::identity_of(client);
        decisions_.require_password_route({device});
        decisions_.approve({device});
    }
    ~StoppableHomeHost() { stop(); }

    bool start() {
        auto host = test_support::start_relay_engine(runtime_, relay_, kHostSeed);
        if (!host) {
            ADD_FAILURE() << errors::to_string(host.error());
            return false;
        }
        engine_ = std::move(*host);
        service::home::HomeAdmissionAnswerHandles handles{
            .host = decisions_.host,
            .host_link = nullptr,
            .device = std::make_shared<test_support::AdmittingDevice>(),
            .link = service::home::engine_home_answer_link(engine_.engine),
            .recent_activity = std::make_shared<telemetry::RecentEventRing>()};
        server_.emplace(runtime_.spawn(test_support::serve_home_requests(
            engine_.engine, engine_.inbox, std::move(handles), {}, std::make_shared<std::atomic<int>>(0))));
        return true;
    }
    // Gone from the relay network: its loop ended, its engine shut down.
    void stop() {
        if (server_) {
            server_->abort();
            static_cast<void>(runtime_.block_on(server_->join()));
            server_.reset();
        }
        if (engine_.engine) static_cast<void>(runtime_.block_on(mesh::shutdown_mesh_engine(engine_.engine)));
        engine_ = {};
    }

private:
    rt::Runtime& runtime_;
    std::string relay_;
    fixture::DecisionHost decisions_;
    mesh::RunningMeshEngine engine_;
    std::optional<rt::JoinHandle<void>> server_;
};

// What the sessions of the run were started with, seen from outside.
struct SessionWatch {
    std::mutex lock;
    std::shared_ptr<telemetry::StatusHub> hub;
    int sessions = 0;

    std::string status() {
        std::lock_guard guard(lock);
        return hub ? telemetry::read_status_snapshot(*hub).status_text : std::string();
    }
    int count() {
        std::lock_guard guard(lock);
        return sessions;
    }
};

TEST(KernelPeerHeadlessHomeClient, AHostThatWentAwayIsReadmittedOnceItIsBack) {
    const auto skipped = test_support::in_isolated_host([] {
        platform::logging::TestSink sink("info");
        test_support::StandInSystem system;
        test_support::HelperProcess helper(test_support::HelperOptions{});
        ASSERT_TRUE(helper.wait_for_output("Korvane VPN service ready")) << helper.out() << helper.err();
        test_support::TempFolder folder;
        test_support::LoopbackRelayProcess relay{folder.path()};
        ASSERT_TRUE(relay.running()) << relay.failure();
        rt::Runtime runtime(rt::Runtime::multi_thread(2, "headless-test"));

        const auto identity_path = folder.path() / "client.key";
        auto client = identity::load_or_create_identity(identity_path);
        ASSERT_TRUE(client) << errors::to_string(client.error());
        StoppableHomeHost host(runtime, relay.address(), *client);
        ASSERT_TRUE(host.start());

        config::AppConfig config;
        config.mode = config::VpnMode::client;
        config.identity_path = identity_path;
        config.mtu = 1400;
        config.interface_name = "korvane0";
        config.gateway_identity = test_support::relay_engine_identity(kHostSeed).text();
        config.home_client = mesh_vpn::home::HomeClientProfile{};

        auto watch = std::make_shared<SessionWatch>();
        HeadlessServiceParts parts;
        parts.seed_relays = [address = relay.address()]() -> std::expected<std::vector<std::string>, ServiceError> {
            return std::vector<std::string>{address};
        };
        parts.run_session = [watch](native_home::session::NativeHomeSessionRequest request) {
            {
                std::lock_guard guard(watch->lock);
                watch->hub = request.status_hub;
                ++watch->sessions;
            }
            return native_home::session::run_native_home_session(std::move(request));
        };
        auto service = runtime.spawn(readmit_home_service(std::move(config), std::move(parts)));
        const auto connected = [&] { return watch->status() == service::attached::kConnectedText; };

        ASSERT_TRUE(settled(connected, 30s)) << watch->status() << "\n" << helper.err();
        EXPECT_EQ(watch->count(), 1);

        host.stop();
        const auto readmitting = [&] {
            return sink.count(native_home::readmission::kReadmissionLogTarget,
                              native_home::readmission::kReadmittingMessage) > 0;
        };
        ASSERT_TRUE(settled(readmitting, 120s)) << watch->status();
        // The first readmission waits 1 s, whatever ended the session.
        for (const auto& event : sink.events()) {
            if (event.message != native_home::readmission::kReadmittingMessage) continue;
            EXPECT_EQ(event.field("delay_ms"), "1000");
            EXPECT_TRUE(event.field("error").has_value());
        }
        ASSERT_TRUE(host.start());
        EXPECT_TRUE(settled([&] { return watch->count() == 2 && connected(); }, 90s)) << watch->status();
        EXPECT_EQ(
            sink.count(native_home::readmission::kReadmissionLogTarget, native_home::readmission::kReadmittingMessage),
            1u);

        ::kill(::getpid(), SIGTERM);
        auto ended = runtime.block_on(service.join());
        ASSERT_TRUE(ended && *ended);
        const Result result = **ended;
        EXPECT_TRUE(result) << errors::to_string(result.error());
        EXPECT_EQ(sink.count("mesh_vpn::service", kVpnStoppedText), 1u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::headless
