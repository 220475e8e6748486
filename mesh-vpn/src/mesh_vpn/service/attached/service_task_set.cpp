#include "mesh_vpn/service/attached/service_task_set.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/service/home/home_session.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::attached {

namespace {

namespace rt = platform::runtime;

std::unexpected<ServiceError> state_error(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::State{std::string(text)}});
}

// The first start condition `conditions` breaks.
std::expected<void, ServiceError> check_start(const ServiceTaskConditions& conditions) {
    const bool has_device = conditions.device.has_value();
    if (!has_device && is_vpn_host(conditions.role)) return state_error(kDeviceRequiredText);
    const bool admits_home_peers = conditions.gateway_admission;
    if (admits_home_peers && !has_device) return state_error(kHostNeedsDeviceText);
    if (admits_home_peers && !retires_home_admissions(*conditions.device))
        return state_error(home::kHomeRetirementUnsupportedText);
    if (conditions.role == loop::ServiceRole::Client && !conditions.gateway_identity)
        return errors::config_error(std::string(kGatewayIdentityMissingText));
    if (conditions.host_reporting && !conditions.gateway_admission)
        return state_error(kGatewayAdmissionUnavailableText);
    return {};
}

std::string_view status_text(const ServiceTaskConditions& conditions) {
    if (!conditions.device) return kOnHomeNetworkText;
    return is_vpn_host(conditions.role) ? kHostRunningText : kConnectedText;
}

bool session_channels_available(const mesh::EngineInbox& inbox) {
    return inbox.session_peer && inbox.home_directory && inbox.file_transfer;
}

}  // namespace

bool is_vpn_host(loop::ServiceRole role) {
    return role != loop::ServiceRole::Client;
}

std::expected<ServiceTaskSet, ServiceError> plan_service_task_set(const ServiceTaskConditions& conditions) {
    if (auto checked = check_start(conditions); !checked) return std::unexpected(std::move(checked.error()));
    ServiceTaskSet set;
    set.status_text = status_text(conditions);
    auto add = [&](bool when, ServiceTask task) {
        if (when) set.tasks.push_back(task);
    };
    const bool has_device = conditions.device.has_value();
    add(has_device, ServiceTask::DeviceIngress);
    add(has_device, ServiceTask::DnsBatcher);
    add(has_device, ServiceTask::GeneralBatcher);
    add(true, ServiceTask::ServiceLoop);
    add(conditions.gateway_admission && conditions.pairing, ServiceTask::PairingHost);
    add(conditions.gateway_admission, ServiceTask::HomeSession);
    add(conditions.home_sharing, ServiceTask::SharingLink);
    add(conditions.role == loop::ServiceRole::Client, ServiceTask::AdmissionRenewal);
    add(conditions.home_directory, ServiceTask::HomeDirectory);
    set.before_status = set.tasks.size();
    add(conditions.management, ServiceTask::ManagementHost);
    add(conditions.host_reporting, ServiceTask::HostReporting);
    return set;
}

ServiceTaskConditions service_task_conditions(const AttachedServiceContext& context,
                                              const AttachedPacketDevice* device) {
    const bool host_admission = context.home_runtime.host_admission != nullptr;
    loop::ServiceRole role = loop::ServiceRole::Client;
    if (context.settings.gateway_role)
        role = host_admission ? loop::ServiceRole::HomeHost : loop::ServiceRole::ClassicGateway;
    std::optional<PacketDeviceKind> kind;
    if (device) kind = device->kind();
    return ServiceTaskConditions{
        .role = role,
        .device = kind,
        .gateway_admission = host_admission,
        .pairing = context.home_runtime.pairing.has_value(),
        .gateway_identity = context.settings.client_gateway_identity.has_value(),
        .home_sharing = context.sharing_link.has_value(),
        .home_directory = context.home_directory.has_value() && context.home_budget && host_admission &&
                          session_channels_available(context.prepared.inbox),
        .management = context.management.has_value(),
        .host_reporting = context.host_reporting.has_value(),
    };
}

std::expected<void, ServiceError> start_service_task_set(const ServiceTaskSet& set, ServiceTaskStarter& starter) {
    for (std::size_t i = 0; i <= set.tasks.size(); ++i) {
        if (i == set.before_status) starter.publish_status(set.status_text);
        if (i == set.tasks.size()) break;
        if (auto started = starter.start_task(set.tasks[i]); !started) return started;
    }
    return {};
}

rt::Task<std::expected<void, ServiceError>> refuse_home_retirement(mesh_vpn::admission::AdmissionEntryPtr retired) {
    home::HomeAdmissionDevice no_retirement;
    rt::Task<std::expected<void, ServiceError>> refusing = no_retirement.retire_home_admission(std::move(retired));
    std::expected<void, ServiceError> refused = co_await std::move(refusing);
    co_return refused;
}

}  // namespace korvane::mesh_vpn::service::attached
