// The attached VPN service with its real workers over a mesh engine on a
// korvane-test-relay process on loopback: a Home client without a packet
// device runs its service loop and admission renewal, publishes that it is
// on its home network, and once its stop token is cancelled it ends with
// success, the engine stopped and none of its tasks left.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <thread>

#include "corvat/network/network_manager.hpp"
#include "service/attached/attached_fixture.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::service::attached::testing {
namespace {

TEST(AttachedServiceOverRelay, AClientWithoutADeviceRunsAndLeavesNoTaskOnceStopped) {
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "attached-relay-test")};
    auto started = test_support::start_relay_engine(runtime, relay.address(), 51);
    ASSERT_TRUE(started) << errors::to_string(started.error());
    const std::shared_ptr<mesh::MeshEngine> engine = started->engine;

    std::array<std::uint8_t, 32> host_seed{};
    host_seed.fill(52);
    rt::TaskTracker tracker;
    rt::CancellationToken stop;
    auto hub = engine->status_hub;
    AttachedServiceRequest request;
    request.stop = stop;
    request.hub = hub;
    request.context.settings.client_gateway_identity =
        relay::crypto::IdentityKey::from_seed(host_seed).public_key().text();
    request.context.prepared.engine = engine;
    request.context.prepared.inbox = std::move(started->inbox);
    request.context.home_runtime.client_authorization = client_authorization(rt::system_clock());
    request.context.tracker = tracker;
    auto service = runtime.spawn(run_attached_service(std::move(request)));

    for (int step = 0; step < 1000 && telemetry::read_status_snapshot(*hub).phase != 2 && !service.is_finished();
         ++step)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto status = telemetry::read_status_snapshot(*hub);
    EXPECT_EQ(status.phase, 2);
    EXPECT_EQ(status.status_text, kOnHomeNetworkText);
    EXPECT_FALSE(service.is_finished());
    // The service loop and the admission renewal.
    EXPECT_EQ(tracker.size(), 2u);

    stop.cancel();
    auto joined = runtime.block_on(rt::timeout(*rt::system_clock(), std::chrono::seconds(20), service.join()));
    ASSERT_TRUE(joined && *joined && **joined);
    EXPECT_EQ(text_of(***joined), "ok");
    EXPECT_EQ(tracker.size(), 0u);
    EXPECT_TRUE(engine->cancellation.is_cancelled());
    EXPECT_EQ(engine->network->task_tracker.size(), 0u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached::testing
