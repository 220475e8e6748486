// The engine record over a network manager without relays, on a manual
// clock: the parts wired together (handler attached, queues reached), the
// evidence tasks started and ended by the stop, the stop's order as its
// events and the manager's state show it, one shared 3 s deadline for two
// tasks that ignore cancellation, and a second stop.
#include "mesh_vpn/mesh/mesh_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "support/eventually.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

using test_support::eventually;

// Sleeps 10 s on the engine's clock and ignores the engine's token.
rt::Task<void> stubborn(std::shared_ptr<rt::Clock> clock, std::shared_ptr<std::atomic<int>> ended) {
    co_await clock->sleep(10s);
    ended->fetch_add(1);
}

class MeshEngineTest : public ::testing::Test {
protected:
    MeshEngineTest() {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(9);
        auto identity = std::make_shared<const relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
        parts_ = make_engine_parts({}, nullptr, hub_, clock_);
        corvat::network::NetworkOptions options;
        options.relay_connector = parts_.underlay;
        manager_ = corvat::network::create_network_manager(std::move(options), runtime_.handle(), clock_);
        parts_.relay_signal->set_manager(manager_);
        key_ = corvat::network::register_local_identity(*manager_, identity, parts_.observer);
        EXPECT_TRUE(corvat::network::attach_identity_receiver(*manager_, key_, parts_.inbox.handler, nullptr));
        assembled_.emplace(assemble_mesh_engine(parts_, manager_, key_, hub_));
    }

    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "engine-test")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    EngineParts parts_;
    std::shared_ptr<corvat::network::NetworkManager> manager_;
    std::string key_;
    std::optional<AssembledEngine> assembled_;
};

TEST_F(MeshEngineTest, ThePartsShareOneSlotOneWatchAndOneSignal) {
    auto& engine = *assembled_->engine;
    EXPECT_EQ(engine.local_identity, key_);
    EXPECT_EQ(engine.session_peer, parts_.inbox.inbox.session_peer);
    EXPECT_EQ(engine.relay_signal->manager(), manager_);
    EXPECT_EQ(engine.admission_evidence->local_identity(), key_);
    EXPECT_FALSE(engine.relay_availability->borrow());
    EXPECT_EQ(engine.tasks->handles.size(), 0u);

    // The handler the manager holds fills the inbox the service reads.
    parts_.inbox.handler->on_receive(corvat::events::ReceivedMessage{
        .sender = "peer", .payload = {1, 2, 3}, .deadline = std::nullopt, .session = {}});
    auto got = runtime_.block_on(recv_engine_message(parts_.inbox.inbox, true)).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(MeshEngineTest, TheStopRunsInOrderAndGivesAllTasksOneShared3SecondDeadline) {
    platform::logging::TestSink sink("mesh_vpn::mesh=info");
    auto engine = assembled_->engine;
    ASSERT_TRUE(
        runtime_.block_on(start_engine_tasks(engine, runtime_.handle(), std::move(assembled_->evidence_records))));
    ASSERT_EQ(engine->tasks->handles.size(), 2u);
    auto ended = std::make_shared<std::atomic<int>>(0);
    engine->tasks->handles.push_back(runtime_.spawn(stubborn(clock_, ended)));
    engine->tasks->handles.push_back(runtime_.spawn(stubborn(clock_, ended)));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
    telemetry::set_connected_relay_count(*hub_, 2);
    const rt::Instant start = clock_->now();

    auto stop = runtime_.spawn(shutdown_mesh_engine(engine));
    // The two stubborn tasks and the stop's one deadline, 3 s from now.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 3 && clock_->next_wake() == start + 3s; }));
    clock_->advance(3s);
    ASSERT_TRUE(eventually([&] { return stop.is_finished(); })) << "the second task shares the first one's deadline";
    ASSERT_TRUE(runtime_.block_on(stop.join()));
    EXPECT_EQ(clock_->now() - start, 3s);
    EXPECT_EQ(ended->load(), 0) << "both were aborted";

    std::vector<std::string> messages;
    for (const auto& event : sink.events())
        if (event.target == kMeshLogTarget) messages.push_back(event.message);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "VPN transport stopping");
    EXPECT_EQ(std::ranges::count(messages, "VPN transport stopping"), 1);
    EXPECT_EQ(std::ranges::count(messages, "VPN circuit stopping"), 0) << "no circuit, no circuit line";

    EXPECT_TRUE(engine->cancellation.is_cancelled());
    EXPECT_FALSE(corvat::network::registered_identity(*manager_, key_));
    EXPECT_FALSE(corvat::network::attach_identity_receiver(*manager_, key_, parts_.inbox.handler, nullptr))
        << "nothing can reach the handler any more";
    EXPECT_TRUE(manager_->shutdown.borrow());
    EXPECT_TRUE(engine->tasks->handles.empty());
    EXPECT_EQ(telemetry::read_status_snapshot(*hub_).connected_relays, 0u);

    // A second stop finds no task and ends at once.
    ASSERT_TRUE(runtime_.block_on(shutdown_mesh_engine(engine)));
    EXPECT_EQ(clock_->now() - start, 3s);
}

TEST_F(MeshEngineTest, ARefreshWaitsEightSecondsForARelayAndEndsWithTheEngine) {
    auto engine = assembled_->engine;
    engine->relay_availability->send_replace(true);
    const rt::Instant start = clock_->now();
    auto refresh = runtime_.spawn(refresh_relays(engine));
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == start + 8s; }));
    EXPECT_FALSE(engine->relay_availability->borrow()) << "published false before the wait";
    clock_->advance(7900ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(refresh.is_finished());
    clock_->advance(100ms);
    auto timed_out = runtime_.block_on(refresh.join()).value().value();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is<ServiceError::Mesh>());
    EXPECT_EQ(errors::to_string(timed_out.error()),
              "mesh transport error: no relay recovered within 8 seconds: deadline has elapsed");

    auto cancelled = runtime_.spawn(refresh_relays(engine));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    engine->cancellation.cancel();
    auto ended = runtime_.block_on(cancelled.join()).value().value();
    ASSERT_FALSE(ended);
    EXPECT_EQ(errors::to_string(ended.error()), "service state error: relay refresh cancelled");
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
