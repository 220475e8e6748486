// The probe of a Home host against a korvane-test-relay process on
// loopback, with the host as a second mesh engine in this process: the
// probe's own relay client comes up, carries the Probe request to the host
// and is stopped again, with none of its tasks left in its task tracker,
// after every outcome. The probe runs on a manual clock that the test moves
// on once its engine is up.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/home/probe/home_probe.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::home::probe {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

class HomeProbeOverRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay_.emplace(folder_.path());
        ASSERT_TRUE(relay_->running()) << relay_->failure();
        auto host = test_support::start_relay_engine(runtime_, relay_->address(), 0x51);
        ASSERT_TRUE(host) << errors::to_string(host.error());
        host_ = std::move(*host);
        identity_path_ = folder_.path() / "client-identity.key";
        ASSERT_TRUE(identity::load_or_create_identity(identity_path_));
    }
    void TearDown() override {
        if (host_.engine) {
            ASSERT_TRUE(runtime_.block_on(mesh::shutdown_mesh_engine(host_.engine)));
        }
    }

    // Runs the probe, moving its clock on by 100 ms every few
    // milliseconds once its engine is up; `host_answers` reads the host's
    // control queue meanwhile (the host stays silent without it).
    std::expected<HomeProbeOutcome, ServiceError> probe(
        std::function<rt::Task<void>(mesh::EngineInbox&, std::shared_ptr<mesh::MeshEngine>)> host_answers = {}) {
        auto clock = rt::ManualClock::create();
        std::atomic<bool> up{false};
        HomeProbeRequest request{
            .identity_path = identity_path_,
            .host_identity = host_.engine->local_identity,
            .access_password = std::nullopt,
            .seed_relays = {relay_->address()},
            .cancellation = {},
            .clock = clock,
            .on_engine =
                [&](const std::shared_ptr<mesh::MeshEngine>& engine) {
                    engine_ = engine;
                    up = true;
                },
        };
        std::optional<rt::JoinHandle<void>> host;
        if (host_answers) host.emplace(runtime_.spawn(host_answers(host_.inbox, host_.engine)));
        auto probing = runtime_.spawn(probe_home_host(std::move(request)));
        for (int step = 0; step < 3000 && !probing.is_finished(); ++step) {
            std::this_thread::sleep_for(5ms);
            if (up) clock->advance(100ms);
        }
        if (host) {
            host->abort();
            auto ended = runtime_.block_on(host->join());
            (void)ended;
        }
        auto joined = runtime_.block_on(probing.join());
        EXPECT_TRUE(joined && *joined);
        return std::move(**joined);
    }

    // The probe's relay client was stopped and keeps no task.
    void expect_probe_engine_stopped() {
        ASSERT_TRUE(engine_);
        EXPECT_TRUE(engine_->cancellation.is_cancelled());
        EXPECT_TRUE(engine_->network->shutdown.borrow());
        EXPECT_EQ(engine_->network->task_tracker.size(), 0U);
    }

    test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "home-probe-relay-test")};
    std::optional<test_support::LoopbackRelayProcess> relay_;
    mesh::RunningMeshEngine host_;
    std::filesystem::path identity_path_;
    std::shared_ptr<mesh::MeshEngine> engine_;
};

TEST_F(HomeProbeOverRelayTest, ASilentHostLeavesTheProbeUnavailableWithItsRelayClientStopped) {
    std::atomic<int> requests{0};
    auto outcome = probe([&](mesh::EngineInbox& inbox, std::shared_ptr<mesh::MeshEngine>) -> rt::Task<void> {
        for (;;) {
            auto received = co_await mesh::recv_engine_message(inbox, true);
            if (!received) co_return;
            if (vpn_messages::decode_home_control(received->payload)) ++requests;
        }
    });
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<ServiceError::HomeUnavailable>()) << errors::to_string(outcome.error());
    EXPECT_GE(requests.load(), 4) << "the host heard the probe in every attempt";
    expect_probe_engine_stopped();
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home::probe
