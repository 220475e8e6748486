// The task set of a running service, decided from role, device and what
// its settings and runtime hold: which tasks start in which order, where the
// status is published and with which text, and every start condition, each
// refused before a task starts or a status is published.
#include "mesh_vpn/service/attached/service_task_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::service::attached {
namespace {

using loop::ServiceRole;
using Device = PacketDeviceKind;

// Records what a runner was asked to do, as one line each.
class RecordingStarter final : public ServiceTaskStarter {
public:
    std::optional<ServiceTask> refuse;

    std::expected<void, ServiceError> start_task(ServiceTask task) override {
        if (refuse == task) return std::unexpected(ServiceError{ServiceError::State{"refused"}});
        lines.push_back(std::string(to_string(task)));
        return {};
    }
    void publish_status(std::string_view text) override { lines.push_back("status: " + std::string(text)); }

    std::vector<std::string> lines;
};

std::vector<std::string> run(const ServiceTaskConditions& conditions) {
    auto set = plan_service_task_set(conditions);
    if (!set) return {"error: " + errors::to_string(set.error())};
    RecordingStarter starter;
    EXPECT_TRUE(start_service_task_set(*set, starter));
    return starter.lines;
}

struct PlanRow {
    const char* name;
    ServiceTaskConditions conditions;
    std::vector<std::string> lines;
};

class ServiceTaskSetRows : public ::testing::TestWithParam<PlanRow> {};

TEST_P(ServiceTaskSetRows, StartsTheTasksInOrderWithTheStatusAfterTheHomeDirectory) {
    EXPECT_EQ(run(GetParam().conditions), GetParam().lines);
}

const std::string kHomeNetwork = "status: " + std::string(kOnHomeNetworkText);

INSTANTIATE_TEST_SUITE_P(
    RoleAndDevice, ServiceTaskSetRows,
    ::testing::Values(
        PlanRow{"client_on_tun",
                {.role = ServiceRole::Client, .device = Device::Tun, .gateway_identity = true},
                {"device_ingress", "dns_batcher", "general_batcher", "service_loop", "admission_renewal",
                 "status: Connected"}},
        PlanRow{"client_without_device",
                {.role = ServiceRole::Client, .device = std::nullopt, .gateway_identity = true},
                {"service_loop", "admission_renewal", kHomeNetwork}},
        PlanRow{
            "client_with_every_option",
            {.role = ServiceRole::Client,
             .device = std::nullopt,
             .gateway_identity = true,
             .home_sharing = true,
             .home_directory = true,
             .management = true},
            {"service_loop", "sharing_link", "admission_renewal", "home_directory", kHomeNetwork, "management_host"}},
        PlanRow{"home_host_on_the_gateway",
                {.role = ServiceRole::HomeHost,
                 .device = Device::UserspaceGateway,
                 .gateway_admission = true,
                 .pairing = true,
                 .home_directory = true,
                 .management = true,
                 .host_reporting = true},
                {"device_ingress", "dns_batcher", "general_batcher", "service_loop", "pairing_host", "home_session",
                 "home_directory", "status: VPN host running", "management_host", "host_reporting"}},
        PlanRow{"home_host_without_pairing",
                {.role = ServiceRole::HomeHost, .device = Device::UserspaceGateway, .gateway_admission = true},
                {"device_ingress", "dns_batcher", "general_batcher", "service_loop", "home_session",
                 "status: VPN host running"}},
        PlanRow{"classic_gateway_on_tun",
                {.role = ServiceRole::ClassicGateway, .device = Device::Tun},
                {"device_ingress", "dns_batcher", "general_batcher", "service_loop", "status: VPN host running"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalRow {
    const char* name;
    ServiceTaskConditions conditions;
    std::string error;
};

class ServiceStartRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(ServiceStartRefusals, AreFoundBeforeAnyTaskOrStatus) {
    EXPECT_EQ(run(GetParam().conditions), std::vector<std::string>{"error: " + GetParam().error});
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ServiceStartRefusals,
    ::testing::Values(
        RefusalRow{"home_host_without_device",
                   {.role = ServiceRole::HomeHost, .device = std::nullopt, .gateway_admission = true},
                   "service state error: Only Home clients can run without a packet device"},
        RefusalRow{"classic_gateway_without_device",
                   {.role = ServiceRole::ClassicGateway, .device = std::nullopt},
                   "service state error: Only Home clients can run without a packet device"},
        RefusalRow{
            "client_admitting_peers_without_device",
            {.role = ServiceRole::Client, .device = std::nullopt, .gateway_admission = true, .gateway_identity = true},
            "service state error: VPN host service requires a packet device"},
        RefusalRow{"home_host_on_tun",
                   {.role = ServiceRole::HomeHost, .device = Device::Tun, .gateway_admission = true},
                   "service state error: Packet device does not support Home retirement"},
        RefusalRow{"client_without_gateway_identity",
                   {.role = ServiceRole::Client, .device = Device::Tun},
                   "configuration error: client gateway identity is missing"},
        RefusalRow{"host_reporting_without_admission",
                   {.role = ServiceRole::ClassicGateway, .device = Device::Tun, .host_reporting = true},
                   "service state error: gateway admission is unavailable"},
        // The first broken condition is the one reported.
        RefusalRow{"client_without_identity_reporting",
                   {.role = ServiceRole::Client, .device = Device::Tun, .host_reporting = true},
                   "configuration error: client gateway identity is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceTaskSet, ATaskThatFailsToStartEndsTheStartBeforeTheStatusAndTheRest) {
    auto set = plan_service_task_set({.role = ServiceRole::Client, .device = Device::Tun, .gateway_identity = true});
    ASSERT_TRUE(set);
    RecordingStarter starter;
    starter.refuse = ServiceTask::GeneralBatcher;
    auto started = start_service_task_set(*set, starter);
    ASSERT_FALSE(started);
    EXPECT_EQ(errors::to_string(started.error()), "service state error: refused");
    EXPECT_EQ(starter.lines, (std::vector<std::string>{"device_ingress", "dns_batcher"}));

    // A task after the status that fails leaves the status published.
    auto host = plan_service_task_set({.role = ServiceRole::HomeHost,
                                       .device = Device::UserspaceGateway,
                                       .gateway_admission = true,
                                       .host_reporting = true});
    ASSERT_TRUE(host);
    RecordingStarter late;
    late.refuse = ServiceTask::HostReporting;
    EXPECT_FALSE(start_service_task_set(*host, late));
    EXPECT_EQ(late.lines.back(), "status: VPN host running");
}

TEST(ServiceTaskSet, TheTunDeviceAndNoDeviceRefuseHomeRetirement) {
    platform::runtime::Runtime runtime(platform::runtime::Runtime::current_thread("retirement-test"));
    auto refused = runtime.block_on(refuse_home_retirement(nullptr));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(errors::to_string(refused->error()),
              "service state error: Packet device does not support Home retirement");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached
