// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The management host's start on a Home host: a worker exists only when
// the start prepared management state and took its queue, and the records
// the engine's management queue delivers reach the host's request channel
// unchanged, until the engine's side closes.
#include "mesh_vpn/service/attached/management_host_worker.hpp"

#include <gtest/gtest.h>

#include "management/test_keys.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::service {
namespace {

namespace rt = platform::runtime;
namespace mg = management;

TEST(ManagementHostWorker, StartsOnlyWithManagementStateAndItsQueue) {
    auto settings = config::ManagementSettings{};
    settings.host_identity = mg::testing::kHost.public_key().bytes();
    for (const bool state : {false, true}) {
        for (const bool queue : {false, true}) {
            SCOPED_TRACE(std::string(state ? "state" : "no state") + ", " + (queue ? "queue" : "no queue"));
            PreparedMeshService prepared;
            if (state) prepared.management = mg::ManagementHostState{settings, mg::testing::kHost, "/nonexistent"};
            if (queue) {
                auto [tx, rx] = rt::mpsc::channel<mesh::EngineMessage>(1);
                prepared.management_requests = ManagementRequests{nullptr, std::move(rx), {}};
            }
            const auto worker = management_host_worker(prepared);
            EXPECT_EQ(worker.has_value(), state && queue);
            // Taken by the worker, so no second one can be made.
            if (worker) {
                EXPECT_FALSE(prepared.management.has_value());
                EXPECT_FALSE(prepared.management_requests.has_value());
                EXPECT_FALSE(management_host_worker(prepared).has_value());
            }
        }
    }
}

TEST(ManagementHostWorker, TheEnginesRecordsReachTheHostUntilItsQueueCloses) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    auto [engine_tx, engine_rx] = rt::mpsc::channel<mesh::EngineMessage>(8);
    auto [host_tx, host_rx] = rt::mpsc::channel<mg::IncomingManagementMessage>(8);
    auto forwarding = runtime.spawn(forward_management_messages(std::move(engine_rx), std::move(host_tx)));
    for (std::uint8_t n = 1; n <= 3; ++n) {
        mesh::EngineMessage message;
        message.sender = "admin-" + std::to_string(n);
        message.payload.assign(n, n);
        ASSERT_TRUE(engine_tx.try_send(std::move(message)));
    }
    for (std::uint8_t n = 1; n <= 3; ++n) {
        auto received = runtime.block_on(host_rx.receive());
        ASSERT_TRUE(received && *received);
        EXPECT_EQ((*received)->sender, "admin-" + std::to_string(n));
        EXPECT_EQ((*received)->record, std::vector<std::uint8_t>(n, n));
    }
    { auto closing = std::move(engine_tx); }
    auto closed = runtime.block_on(host_rx.receive());
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->has_value()) << "the host sees its channel closed";
    // The forwarder itself waits to be dropped with the host's worker.
    EXPECT_FALSE(forwarding.try_join().has_value());
    forwarding.abort();
    (void)runtime.block_on(forwarding.join());
}

}  // namespace
}  // namespace korvane::mesh_vpn::service
