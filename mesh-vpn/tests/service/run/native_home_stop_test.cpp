// The stop of a native Home session against a real mesh engine on a
// korvane-test-relay: a flow that still runs under the Home authorization
// holds the stop after the authorization was cancelled and before the
// relay network goes; once the flow lets go the engine is shut down and no
// relay connection is left.
#include "mesh_vpn/service/run/native_home_stop.hpp"

#include <gtest/gtest.h>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_client_authorization.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;
namespace authz = mesh_vpn::admission::home_authorization;
using namespace std::chrono_literals;

// A flow under `authorization`: holds its permit from `acquired` until
// `let_go`; true when it got one.
rt::Task<bool> hold_flow(authz::HomeAuthorization authorization, rt::CancellationToken acquired,
                         rt::CancellationToken let_go) {
    auto permit = co_await authz::acquire_home_flow_permit(authorization);
    acquired.cancel();
    co_await let_go.cancelled();
    co_return permit.has_value();
}

TEST(NativeHomeStop, RetiresTheAuthorizationBeforeTheRelayNetworkStops) {
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "native-stop"));
    auto running = test_support::start_relay_engine(runtime, relay.address(), 0x71);
    ASSERT_TRUE(running) << errors::to_string(running.error());
    std::shared_ptr<mesh::MeshEngine> engine = running->engine;
    ASSERT_EQ(corvat::network::connected_relay_count(*engine->network), 1u);

    const auto client = test_support::home_client_authorization(rt::system_clock(), 0x33);
    rt::CancellationToken acquired;
    rt::CancellationToken let_go;
    auto flow = runtime.spawn(hold_flow(client.authorization, acquired, let_go));
    ASSERT_TRUE(runtime.block_on(rt::timeout(*rt::system_clock(), 20s, acquired.cancelled())).value());

    auto stopping = runtime.spawn(stop_native_home_session(client, engine));
    auto cancelled = runtime.block_on(
        rt::timeout(*rt::system_clock(), 20s, authz::home_authorization_token(client.authorization).cancelled()));
    ASSERT_TRUE(cancelled && *cancelled) << "the authorization is cancelled first";
    EXPECT_FALSE(engine->cancellation.is_cancelled()) << "the flow still holds the stop";
    EXPECT_EQ(corvat::network::connected_relay_count(*engine->network), 1u);

    let_go.cancel();
    ASSERT_TRUE(runtime.block_on(flow.join()).value().value()) << "the flow held its permit";
    ASSERT_TRUE(runtime.block_on(rt::timeout(*rt::system_clock(), 20s, stopping.join())).value());
    EXPECT_TRUE(engine->cancellation.is_cancelled());
    EXPECT_EQ(corvat::network::connected_relay_count(*engine->network), 0u);
    EXPECT_TRUE(authz::is_home_authorization_cancelled(client.authorization));
}

TEST(NativeHomeStop, WithoutAnAuthorizationOnlyStopsTheEngine) {
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "native-stop"));
    auto running = test_support::start_relay_engine(runtime, relay.address(), 0x72);
    ASSERT_TRUE(running) << errors::to_string(running.error());
    ASSERT_TRUE(runtime.block_on(stop_native_home_session(std::nullopt, running->engine)));
    EXPECT_EQ(corvat::network::connected_relay_count(*running->engine->network), 0u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::run
