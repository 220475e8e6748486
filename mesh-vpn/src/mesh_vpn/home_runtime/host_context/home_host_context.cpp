#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"

#include <utility>

#include "mesh_vpn/home_runtime/account_binding.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;

// The identifier the binding file binds this host to, when it is the host
// section's own; none without a binding, with another one, or when the file
// cannot be read or verified (logged).
std::optional<HomeHostId> linked_host_id(const std::filesystem::path& folder, const config::AppConfig& config) {
    if (!config.kor_vane) return std::nullopt;
    config::AppConfig bound = config;
    bound.kor_vane.reset();
    if (auto read = read_account_binding(folder, bound); !read) {
        KLOG_WARN(kHomeRuntimeLogTarget, "Korvane account binding could not be verified",
                  platform::logging::field("error", errors::to_string(read.error())));
        return std::nullopt;
    }
    if (!bound.kor_vane || bound.kor_vane->host_id != config.kor_vane->host_id) return std::nullopt;
    return config.kor_vane->host_id.bytes;
}

}  // namespace

HomeRuntime::HomeRuntime(HomeRuntimeParts parts)
    : registry_(std::move(parts.registry)),
      hub_(std::move(parts.hub)),
      pairing_host_(std::move(parts.pairing_host)),
      binding_folder_(std::move(parts.binding_folder)),
      report_answers_(std::move(parts.report_answers)),
      update_lock_(std::make_shared<rt::Semaphore>(1)) {}

mesh::host_reporting::DeviceReportAnswerReceiver HomeRuntime::subscribe_report_answers() const {
    auto receiver = report_answers_;
    receiver.mark_seen();
    return receiver;
}

std::optional<std::string> HomeRuntime::display_name() const {
    std::lock_guard lock(display_name_mutex_);
    return display_name_;
}

InstalledHomeHostContext install_home_host_context(const HomeRuntimePtr& runtime, const config::AppConfig& config,
                                                   HomeServiceHandle service_handle) {
    auto [sender, receiver] = rt::mpsc::channel<pairing::PairingId>(kEnrollmentQueueCapacity);
    pairing::host::install_pairing_commit_queue(*runtime->pairing_host_, std::move(sender));
    {
        std::lock_guard lock(runtime->display_name_mutex_);
        runtime->display_name_ = config.kor_vane ? std::optional(config.kor_vane->display_name) : std::nullopt;
    }
    HomeHostContext context{runtime->registry_->host_identity(), config.kor_vane, service_handle,
                            linked_host_id(runtime->binding_folder_, config)};
    std::optional<HomeHostContext> replaced;
    {
        std::lock_guard lock(runtime->context_mutex_);
        replaced = std::exchange(runtime->context_, std::move(context));
    }
    replaced.reset();
    telemetry::notify_status_observers(*runtime->hub_);
    return {runtime, std::move(receiver), std::move(service_handle)};
}

void end_home_host_context(const HomeRuntimePtr& runtime) {
    std::optional<HomeHostContext> ended;
    {
        std::lock_guard lock(runtime->context_mutex_);
        ended = std::exchange(runtime->context_, std::nullopt);
    }
    ended.reset();
    telemetry::notify_status_observers(*runtime->hub_);
}

std::uint8_t home_account_link_check(const HomeRuntime& runtime) {
    std::lock_guard lock(runtime.context_mutex_);
    if (!runtime.context_) return admission::home_admission::kHostLinkPending;
    const auto unrecognised = telemetry::unrecognised_host_id(*runtime.hub_);
    const auto& linked = runtime.context_->linked_host_id;
    if (!linked || linked == unrecognised) return admission::home_admission::kHostLinkNotLinked;
    return admission::home_admission::kHostLinkReady;
}

std::optional<HomeHostContext> home_enrollment_context(const HomeRuntime& runtime) {
    std::lock_guard lock(runtime.context_mutex_);
    return runtime.context_;
}

std::expected<config::AppConfig, ServiceError> prepare_home_host_service(config::AppConfig settings,
                                                                         const HomeRuntime& runtime) {
    if (settings.mode != config::VpnMode::gateway) return errors::config_error(std::string(kHomeHostNeedsGatewayText));
    if (!settings.home_host) return errors::config_error(std::string(kNoHomeNetworkText));
    // The Home-internet permission is the host access mode itself.
    settings.whitelist_enabled = true;
    const auto allowed = runtime.registry()->allowed_identities();
    settings.whitelist = *allowed.identities;
    return settings;
}

std::expected<config::AppConfig, ServiceError> apply_host_directory_to_config(const HomeRuntime& runtime,
                                                                              config::AppConfig config) {
    if (config.mode != config::VpnMode::gateway || !config.home_host) return config;
    return prepare_home_host_service(std::move(config), runtime);
}

}  // namespace korvane::mesh_vpn::home_runtime
