// The Home session task on the decision fixture's manual clock, over the
// user-space gateway's retirement: a client silent past its activity window
// is evicted by admission maintenance, and the task retires its forwarder
// and authorization before the entry leaves the retirement queue.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/service/home/home_session.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
namespace gateway = userspace_gateway::home_forwarder;
using namespace std::chrono_literals;

// The gateway as the session task's packet device, counting retirements.
class GatewayDevice final : public HomeAdmissionDevice {
public:
    explicit GatewayDevice(std::shared_ptr<gateway::HomeForwarderRegistry> registry) : registry_(std::move(registry)) {}
    rt::Task<std::expected<void, errors::ServiceError>> retire_home_admission(
        admission::AdmissionEntryPtr entry) override {
        ++retirements;
        return gateway::retire_home_admission(*registry_, std::move(entry));
    }
    std::atomic<int> retirements{0};

private:
    std::shared_ptr<gateway::HomeForwarderRegistry> registry_;
};

struct SessionRig {
    SessionRig() {
        auto budget = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                                   std::uint64_t{64} << 30);
        EXPECT_TRUE(budget);
        registry = gateway::new_home_forwarder_registry(1400, *budget, gateway_token);
        device = std::make_shared<GatewayDevice>(registry);
        session = host.session(1);
        entry = host.admit(fixture::initial_request(), fixture::device_identity(1), *session);
    }
    ~SessionRig() { gateway_token.cancel(); }

    // A forwarder registered under the entry's session for `authorization`,
    // with a stack task that runs until its token fires, or none.
    gateway::HomeForwarderPtr register_forwarder(const admission::home_authorization::HomeAuthorization& authorization,
                                                 bool with_task) {
        auto slot = std::make_shared<gateway::HomeForwarderTaskSlot>();
        rt::CancellationToken token;
        auto lease =
            std::make_shared<const gateway::HomeForwardingLease>(entry->tunnel_ipv4(), entry->tunnel_ipv6(), nullptr);
        auto forwarder = std::make_shared<gateway::HomeForwarder>(lease, authorization, token, nullptr, nullptr, slot);
        if (with_task) {
            slot->task = host.runtime.spawn(
                [](rt::CancellationToken token) -> rt::Task<void> { co_await token.cancelled(); }(token));
        }
        std::lock_guard lock(registry->table()->mutex);
        registry->table()->forwarders[authorization.home_session_id()] = forwarder;
        return forwarder;
    }

    bool queued() {
        std::shared_lock lock(host.context().table_mutex());
        return !host.context().table_locked().retirement.empty();
    }

    // Starts the task, lets the client fall silent, then cancels the task
    // once the queue has emptied (or the task ended); the task's outcome.
    std::string run_until_retired() {
        auto task = host.runtime.spawn(run_home_session(device, host.host->context, stop));
        host.clock->advance(61s);
        for (int turn = 0; turn < 2000 && !task.is_finished(); ++turn) {
            host.runtime.block_on([]() -> rt::Task<void> { co_await rt::yield_now(); }());
            if (device->retirements > 0 && !queued()) break;
        }
        stop.cancel();
        auto joined = host.runtime.block_on(task.join());
        if (!joined || !*joined) return "task failed";
        return **joined ? "ok" : errors::to_string((*joined)->error());
    }

    fixture::DecisionHost host;
    rt::CancellationToken gateway_token;
    rt::CancellationToken stop;
    std::shared_ptr<gateway::HomeForwarderRegistry> registry;
    std::shared_ptr<GatewayDevice> device;
    std::shared_ptr<fixture::TestSession> session;
    admission::AdmissionEntryPtr entry;
};

TEST(HomeSessionTest, AChangeWithNothingQueuedRetiresNothingAndCancellationEndsTheTask) {
    SessionRig rig;
    ASSERT_TRUE(rig.entry);
    auto task = rig.host.runtime.spawn(run_home_session(rig.device, rig.host.host->context, rig.stop));
    admission::notify_admission_changed(rig.host.context());
    for (int turn = 0; turn < 50; ++turn)
        rig.host.runtime.block_on([]() -> rt::Task<void> { co_await rt::yield_now(); }());
    EXPECT_FALSE(task.is_finished());
    // A change that comes with the cancellation runs no pass.
    rig.host.clock->advance(61s);
    rig.stop.cancel();
    admission::notify_admission_changed(rig.host.context());
    auto joined = rig.host.runtime.block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(**joined);
    EXPECT_EQ(rig.device->retirements, 0);
}

TEST(HomeSessionTest, ASilentClientIsRetiredOnTheGateway) {
    namespace authz = admission::home_authorization;
    // Without a forwarder the authorization is still retired; a forwarder
    // whose task handle was taken already is stopped without a wait; one
    // built for another authorization is taken out too (it would otherwise
    // outlive the entry) and the task goes on.
    enum class Forwarder { None, Running, HandleTaken, OtherAuthorization };
    for (const Forwarder kind :
         {Forwarder::None, Forwarder::Running, Forwarder::HandleTaken, Forwarder::OtherAuthorization}) {
        SCOPED_TRACE(static_cast<int>(kind));
        SessionRig rig;
        ASSERT_TRUE(rig.entry);
        const authz::HomeAuthorization& authorization = rig.entry->home()->authorization;
        gateway::HomeForwarderPtr forwarder;
        if (kind == Forwarder::Running) forwarder = rig.register_forwarder(authorization, true);
        if (kind == Forwarder::HandleTaken) forwarder = rig.register_forwarder(authorization, false);
        if (kind == Forwarder::OtherAuthorization) {
            authz::HomeLeaseRecord lease;
            lease.home_session_id = authorization.home_session_id();
            forwarder = rig.register_forwarder(
                authz::create_active_home_authorization(rig.host.clock, lease, authz::PeerSessionBinding{}), true);
        }

        EXPECT_EQ(rig.run_until_retired(), "ok");
        EXPECT_EQ(rig.device->retirements, 1);
        EXPECT_FALSE(rig.queued());
        EXPECT_TRUE(authz::is_home_authorization_cancelled(authorization));
        EXPECT_EQ(rig.registry->size(), 0u);
        if (forwarder) {
            EXPECT_TRUE(forwarder->token().is_cancelled());
        }
    }
}

TEST(HomeSessionTest, TheTunDeviceEndsTheTaskOnceAnEntryWaits) {
    SessionRig rig;
    ASSERT_TRUE(rig.entry);
    rig.device = nullptr;
    auto tun = std::make_shared<HomeAdmissionDevice>();
    auto task = rig.host.runtime.spawn(run_home_session(tun, rig.host.host->context, rig.stop));
    rig.host.clock->advance(61s);
    auto joined = rig.host.runtime.block_on(task.join());
    ASSERT_TRUE(joined && *joined);
    ASSERT_FALSE(**joined);
    EXPECT_EQ(errors::to_string((*joined)->error()),
              "service state error: Packet device does not support Home retirement");
    EXPECT_TRUE(rig.queued());
}

TEST(HomeSessionTest, APolicyChangeWaitEndsOnRevocationOrAClosedWatch) {
    rt::Runtime runtime{rt::Runtime::current_thread("home-policy-test")};
    {
        auto [sender, receiver] = rt::watch::channel(true);
        const errors::ServiceError revoked = runtime.block_on(await_home_policy_change(receiver)).value();
        EXPECT_EQ(errors::to_string(revoked), errors::to_string(errors::ServiceError{errors::ServiceError::HomeRejected{
                                                  errors::HomeAdmissionRefusal::from_bytes(3, std::uint8_t{0}),
                                                  "Korvane no longer allows this device on this home"}}));
        ASSERT_TRUE(std::holds_alternative<errors::ServiceError::HomeRejected>(revoked.kind));
        const auto& rejected = std::get<errors::ServiceError::HomeRejected>(revoked.kind);
        EXPECT_EQ(rejected.reason.kind(), errors::HomeRefusalKind::AccessDenied);
        EXPECT_EQ(rejected.reason.detail_byte(), 0);
    }
    {
        auto channel = rt::watch::channel(false);
        auto receiver = channel.second;
        { auto gone = std::move(channel.first); }
        const errors::ServiceError stopped = runtime.block_on(await_home_policy_change(receiver)).value();
        EXPECT_EQ(errors::to_string(stopped), "service state error: Korvane access updates stopped");
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
