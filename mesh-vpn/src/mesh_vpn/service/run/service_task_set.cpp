/*
 * Decides from a set of conditions which service tasks run, and starts them in a fixed order.
 * Planning first rejects combinations that cannot run, then lists the tasks and marks the position
 * at which the status text is due. Starting walks that list through a ServiceTaskStarter and
 * publishes the status at the mark. Planning starts nothing, so a refused combination leaves
 * nothing to undo.
 */
#include "mesh_vpn/service/run/service_task_set.hpp"

#include <string>
#include <utility>

namespace korvane::mesh_vpn::service::run {

namespace {

namespace rt = platform::runtime;

std::unexpected<ServiceError> state_error(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::State{std::string(text)}});
}

// The first start condition `conditions` breaks.
std::expected<void, ServiceError> check_start(const ServiceTaskConditions& conditions) {
    // The order of the checks decides which error is reported. A host role without a device stops
    // at the first one, so the gateway admission check after it catches a Client that admits Home
    // peers without a device.
    const bool has_device = conditions.device.has_value();
    if (!has_device && is_vpn_host(conditions.role)) return state_error(attached::kDeviceRequiredText);
    const bool admits_home_peers = conditions.gateway_admission;
    if (admits_home_peers && !has_device) return state_error(attached::kHostNeedsDeviceText);
    // Only the user-space gateway retires Home sessions.
    if (admits_home_peers && conditions.device != PacketDeviceKind::UserspaceGateway)
        return state_error(home::kHomeRetirementUnsupportedText);
    // A missing gateway identity is reported as a configuration error, while the other conditions
    // give state errors.
    if (conditions.role == loop::ServiceRole::Client && !conditions.gateway_identity)
        return errors::config_error(std::string(attached::kGatewayIdentityMissingText));
    if (conditions.host_reporting && !conditions.gateway_admission)
        return state_error(attached::kGatewayAdmissionUnavailableText);
    return {};
}

// Relies on check_start having passed: a missing device then means the Client role, since a host
// without one was refused.
std::string_view status_text(const ServiceTaskConditions& conditions) {
    if (!conditions.device) return attached::kOnHomeNetworkText;
    return is_vpn_host(conditions.role) ? attached::kHostRunningText : attached::kConnectedText;
}

}  // namespace

// Any role other than Client counts as a host, including one added to the enum later.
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
    add(conditions.gateway_admission, ServiceTask::PairingHost);
    add(conditions.gateway_admission, ServiceTask::HomeSession);
    add(conditions.home_sharing, ServiceTask::SharingLink);
    add(conditions.role == loop::ServiceRole::Client, ServiceTask::AdmissionRenewal);
    add(conditions.home_directory, ServiceTask::HomeDirectory);
    // Tasks added above this line start before the status is published, those below after it. A
    // Client with a device and management, and no other option, has five tasks here, so the status
    // comes between AdmissionRenewal and ManagementHost.
    set.before_status = set.tasks.size();
    add(conditions.management, ServiceTask::ManagementHost);
    add(conditions.host_reporting, ServiceTask::HostReporting);
    return set;
}

std::expected<void, ServiceError> start_service_task_set(const ServiceTaskSet& set, ServiceTaskStarter& starter) {
    // Runs one step past the last task so that the status is still published when no task follows
    // the mark. The first failed start ends the walk; if that happens before the mark, the status
    // is never published.
    for (std::size_t i = 0; i <= set.tasks.size(); ++i) {
        if (i == set.before_status) starter.publish_status(set.status_text);
        if (i == set.tasks.size()) break;
        if (auto started = starter.start_task(set.tasks[i]); !started) return started;
    }
    return {};
}

// Ignores the entry and gives the same error check_start uses for gateway admission on a device
// other than the user-space gateway.
rt::Task<std::expected<void, ServiceError>> refuse_home_retirement(mesh_vpn::admission::AdmissionEntryPtr) {
    co_return state_error(home::kHomeRetirementUnsupportedText);
}

}  // namespace korvane::mesh_vpn::service::run
