// The Home runtime of a Home host: the records the host's tasks share (the
// device registry, the status hub, the pairing host, the admission update
// lock, the report-answer watch, the DNS upstream slots) and the host
// context, which says who this host is, whether its account binding is
// verified and which service handle enrollment works with.
//
// The host context and the display name each sit in their own slot under
// their own mutex. The account-link check holds the context's mutex while it
// takes the status hub's host report read lock; no path takes them in the
// other order. A missing or unreadable account binding never stops the
// host: it runs unlinked, and Home admission refuses every device until a
// later install finds a valid binding.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh_vpn/admission/home_admission/host_interfaces.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/home_runtime/dns_upstreams.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::string_view kHomeRuntimeLogTarget = "mesh_vpn::home_runtime";

// What the service start hands enrollment: the relay side over which the
// pairing host checks the device's live session.
using HomeServiceHandle = std::shared_ptr<pairing::host::PairingSessionLink>;
using HomeHostId = std::array<std::uint8_t, 16>;

struct HomeHostContext {
    std::string host_identity;
    std::optional<config::KorvaneHostConfig> host_section;
    HomeServiceHandle service_handle;
    // The host section's identifier, when the account binding file binds
    // this host to it.
    std::optional<HomeHostId> linked_host_id;
};

// What the Home runtime is built from.
struct HomeRuntimeParts {
    HomeDeviceRegistryPtr registry;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<pairing::host::PairingHost> pairing_host;
    // The host configuration folder, which holds the account binding file.
    std::filesystem::path binding_folder;
    // The receiving side of the watch on which host reporting publishes the
    // account service's answers.
    mesh::host_reporting::DeviceReportAnswerReceiver report_answers;
};

class HomeRuntime;
struct InstalledHomeHostContext;

class HomeRuntime {
public:
    explicit HomeRuntime(HomeRuntimeParts parts);
    HomeRuntime(const HomeRuntime&) = delete;
    HomeRuntime& operator=(const HomeRuntime&) = delete;

    const HomeDeviceRegistryPtr& registry() const { return registry_; }
    const std::shared_ptr<telemetry::StatusHub>& hub() const { return hub_; }
    const std::shared_ptr<pairing::host::PairingHost>& pairing_host() const { return pairing_host_; }
    const std::filesystem::path& binding_folder() const { return binding_folder_; }
    // Enrollment and the registry admission sync serialise their updates of
    // the admission's allow list on it (one permit).
    const std::shared_ptr<platform::runtime::Semaphore>& admission_update_lock() const { return update_lock_; }
    HomeDnsUpstreams& dns_upstreams() { return dns_upstreams_; }

    // A receiver on the answer watch that wakes only for later answers.
    mesh::host_reporting::DeviceReportAnswerReceiver subscribe_report_answers() const;

    // The display-name slot.
    std::optional<std::string> display_name() const;

private:
    friend InstalledHomeHostContext install_home_host_context(const std::shared_ptr<HomeRuntime>&,
                                                              const config::AppConfig&, HomeServiceHandle);
    friend std::uint8_t home_account_link_check(const HomeRuntime&);
    friend std::optional<HomeHostContext> home_enrollment_context(const HomeRuntime&);
    friend void end_home_host_context(const std::shared_ptr<HomeRuntime>&);

    HomeDeviceRegistryPtr registry_;
    std::shared_ptr<telemetry::StatusHub> hub_;
    std::shared_ptr<pairing::host::PairingHost> pairing_host_;
    std::filesystem::path binding_folder_;
    mesh::host_reporting::DeviceReportAnswerReceiver report_answers_;
    std::shared_ptr<platform::runtime::Semaphore> update_lock_;
    HomeDnsUpstreams dns_upstreams_;

    mutable std::mutex context_mutex_;
    std::optional<HomeHostContext> context_;
    mutable std::mutex display_name_mutex_;
    std::optional<std::string> display_name_;
};

using HomeRuntimePtr = std::shared_ptr<HomeRuntime>;

struct InstalledHomeHostContext {
    HomeRuntimePtr runtime;
    // For the enrollment task: the pairs both sides approved.
    platform::runtime::mpsc::Receiver<pairing::PairingId> enrollment_requests;
    HomeServiceHandle service_handle;
};

inline constexpr std::size_t kEnrollmentQueueCapacity = 1;

// Installs a fresh enrollment queue in the pairing host (the previous one
// closes), the display name, and a new host context whose link is set only
// when the account binding file binds this host to the configuration's
// host identifier; then notifies the status hub.
InstalledHomeHostContext install_home_host_context(const HomeRuntimePtr& runtime, const config::AppConfig& config,
                                                   HomeServiceHandle service_handle);

// The end of a Home host service's run: the host context goes (admission
// answers "not linked yet" until the next start installs one) and the
// status hub's observers are told.
void end_home_host_context(const HomeRuntimePtr& runtime);

// Whether Home admission may admit at all: 255 allowed; 3 no host context
// yet; 4 the host is not linked, or the account service did not recognise
// its identifier.
std::uint8_t home_account_link_check(const HomeRuntime& runtime);

// A copy of the host context (the service handle shared), or none.
std::optional<HomeHostContext> home_enrollment_context(const HomeRuntime& runtime);

// Home admission's view of the host's account link.
class HomeRuntimeHostLink final : public admission::home_admission::HomeHostLink {
public:
    explicit HomeRuntimeHostLink(HomeRuntimePtr runtime) : runtime_(std::move(runtime)) {}
    std::uint8_t home_host_link_state() const override { return home_account_link_check(*runtime_); }

private:
    HomeRuntimePtr runtime_;
};

inline constexpr std::string_view kHomeHostNeedsGatewayText = "Home host runtime requires gateway mode";
inline constexpr std::string_view kNoHomeNetworkText =
    "No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then start the host again.";

// The Home host service's settings: gateway mode and a Home host policy
// are required; the device allow list becomes the registry's confirmed
// devices and is switched on.
std::expected<config::AppConfig, errors::ServiceError> prepare_home_host_service(config::AppConfig settings,
                                                                                 const HomeRuntime& runtime);

// The window's Home host run applies the device directory to whatever it
// is given: a gateway configuration with a Home host policy becomes the
// Home host service's settings (above); any other comes back unchanged.
std::expected<config::AppConfig, errors::ServiceError> apply_host_directory_to_config(const HomeRuntime& runtime,
                                                                                      config::AppConfig config);

}  // namespace korvane::mesh_vpn::home_runtime
