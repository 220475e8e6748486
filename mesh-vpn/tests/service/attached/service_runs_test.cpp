// The attached service (what the TUN and mesh-only services run) with
// recorded workers against its worker plan: for each role and device it
// starts exactly the plan's workers, in its order, and publishes its status
// text; a start condition the plan breaks is answered before anything
// starts: no worker, no status, the engine stopped.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/service/attached/service_task_set.hpp"
#include "service/attached/attached_fixture.hpp"

namespace korvane::mesh_vpn::service::attached {
namespace {

namespace rt = platform::runtime;
namespace fixture = mesh_vpn::admission::home_admission::testing;
using testing::AttachedRig;
using testing::RecordingDevice;

struct RunRow {
    const char* name;
    std::function<void(AttachedRig&, fixture::DecisionHost&)> setup;
};

std::shared_ptr<RecordingDevice> device_of(AttachedRig& rig, PacketDeviceKind kind) {
    return std::make_shared<RecordingDevice>(kind, rig.log);
}

void make_home_host(AttachedRig& rig, fixture::DecisionHost& host, PacketDeviceKind device) {
    rig.make_gateway();
    rig.device = device_of(rig, device);
    rig.context.home_runtime.host_admission = host.host->context;
    rig.context.home_runtime.pairing.emplace();
}

const RunRow kRuns[] = {
    {"client_on_tun", [](AttachedRig& rig, auto&) { rig.make_client(device_of(rig, PacketDeviceKind::Tun)); }},
    {"client_without_device", [](AttachedRig& rig, auto&) { rig.make_client(nullptr); }},
    {"client_with_sharing_and_management",
     [](AttachedRig& rig, auto&) {
         rig.make_client(nullptr);
         rig.context.sharing_link = testing::sharing_link(std::make_shared<sharing::link::SharingLinkEnd>());
         rig.context.management = [](rt::CancellationToken) -> WorkerTask { co_return WorkerResult{}; };
     }},
    {"home_host_on_the_gateway_with_reporting",
     [](AttachedRig& rig, fixture::DecisionHost& host) {
         make_home_host(rig, host, PacketDeviceKind::UserspaceGateway);
         rig.context.host_reporting.emplace();
     }},
    {"classic_gateway_on_tun",
     [](AttachedRig& rig, auto&) {
         rig.make_gateway();
         rig.device = device_of(rig, PacketDeviceKind::Tun);
     }},
};

const RunRow kRefusals[] = {
    {"home_host_without_device",
     [](AttachedRig& rig, fixture::DecisionHost& host) {
         make_home_host(rig, host, PacketDeviceKind::UserspaceGateway);
         rig.device = nullptr;
     }},
    {"home_host_on_tun",
     [](AttachedRig& rig, fixture::DecisionHost& host) { make_home_host(rig, host, PacketDeviceKind::Tun); }},
    {"client_admitting_peers_without_device",
     [](AttachedRig& rig, fixture::DecisionHost& host) {
         rig.make_client(nullptr);
         rig.context.home_runtime.host_admission = host.host->context;
     }},
    {"client_without_gateway_identity",
     [](AttachedRig& rig, auto&) {
         rig.make_client(nullptr);
         rig.context.settings.client_gateway_identity.reset();
     }},
    {"classic_gateway_reporting_without_admission",
     [](AttachedRig& rig, auto&) {
         rig.make_gateway();
         rig.context.host_reporting.emplace();
     }},
};

class ServiceRuns : public ::testing::TestWithParam<RunRow> {};

TEST_P(ServiceRuns, StartTheTaskSetsWorkersInOrderAndPublishItsStatus) {
    fixture::DecisionHost host;
    AttachedRig rig;
    GetParam().setup(rig, host);
    auto planned = plan_service_task_set(service_task_conditions(rig.context, rig.device.get()));
    ASSERT_TRUE(planned) << errors::to_string(planned.error());

    auto task = rig.start();
    rig.runtime.run_until_idle();
    EXPECT_EQ(rig.workers->started, planned->tasks);
    const auto status = telemetry::read_status_snapshot(*rig.hub);
    EXPECT_EQ(status.phase, 2);
    EXPECT_EQ(status.status_text, planned->status_text);

    rig.stop.cancel();
    rig.run_until_finished(task, std::chrono::seconds(10));
    EXPECT_EQ(rig.outcome(task), "ok");
}

INSTANTIATE_TEST_SUITE_P(RoleAndDevice, ServiceRuns, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

class ServiceRunRefusals : public ::testing::TestWithParam<RunRow> {};

TEST_P(ServiceRunRefusals, StopTheEngineBeforeAnyWorkerOrStatus) {
    fixture::DecisionHost host;
    AttachedRig rig;
    GetParam().setup(rig, host);
    auto planned = plan_service_task_set(service_task_conditions(rig.context, rig.device.get()));
    ASSERT_FALSE(planned);

    auto task = rig.start();
    EXPECT_EQ(rig.outcome(task), errors::to_string(planned.error()));
    EXPECT_TRUE(rig.workers->started.empty());
    EXPECT_EQ(*rig.log, std::vector<std::string>{"engine"});
    const auto status = telemetry::read_status_snapshot(*rig.hub);
    EXPECT_EQ(status.phase, 0);
}

INSTANTIATE_TEST_SUITE_P(Conditions, ServiceRunRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached
