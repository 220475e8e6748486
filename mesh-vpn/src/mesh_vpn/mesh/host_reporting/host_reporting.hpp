// Host reporting: a Home host's long-lived task that tells the account
// service its display name and the devices its registry lists. It reports
// at once, then every 60 s, 5 s after a reporting change of the admission
// context (later changes inside those 5 s merge into the same report), and
// at once on a registry change; failures are retried after 5, 10, 20, 40
// and then 60 s. Each answer is published as a `DeviceReportAnswer` for
// device enrollment; an accepted answer installs the host approval record
// in the admission context, an unknown host clears it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/mesh/host_reporting/host_report.hpp"
#include "mesh_vpn/mesh/host_reporting/report_http_client.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::mesh::host_reporting {

inline constexpr std::string_view kHostReportingLogTarget = "mesh_vpn::mesh::host_reporting";

inline constexpr std::chrono::seconds kReportInterval{60};
inline constexpr std::chrono::seconds kReportingChangeDelay{5};
inline constexpr std::chrono::seconds kFirstFailureDelay{5};
inline constexpr std::chrono::seconds kLongestFailureDelay{60};
// How long an accepted answer's approval holds: three report intervals.
inline constexpr std::chrono::seconds kApprovalLifetime{180};

struct HostReportingConfig {
    std::string display_name;
    std::array<std::uint8_t, 16> host_id{};
    std::string issuer;
    std::shared_ptr<const relay::crypto::IdentityKey> identity_key;
    ReportHttpClientPtr http_client;
    // An HTTPS scheme and host, no trailing slash.
    std::shared_ptr<const std::string> base_address;
    home_runtime::HomeDeviceRegistryPtr registry;
};

enum class DeviceReportStatus : std::uint8_t { Rejected = 0, Available = 1, Unavailable = 2 };
std::string_view to_string(DeviceReportStatus status);

// The account service's answer to the report of one registry revision.
struct DeviceReportAnswer {
    std::uint64_t revision = 0;
    DeviceReportStatus status = DeviceReportStatus::Unavailable;
    // Set with `Rejected`.
    std::optional<HostReportRejection> rejection;
    std::set<std::string> allowed;  // identity texts
    std::optional<bool> pending_relays;
    friend bool operator==(const DeviceReportAnswer&, const DeviceReportAnswer&) = default;
};

using DeviceReportAnswerSender = platform::runtime::watch::Sender<DeviceReportAnswer>;
using DeviceReportAnswerReceiver = platform::runtime::watch::Receiver<DeviceReportAnswer>;
// A channel whose first value (revision 0, unavailable) covers no report.
std::pair<DeviceReportAnswerSender, DeviceReportAnswerReceiver> device_report_answer_channel();

struct ReportAccepted {};
struct ReportRepeatAtOnce {};
using ReportOutcome = std::variant<ReportAccepted, ReportRepeatAtOnce, errors::ServiceError>;

// Where one report's answer goes besides the outcome.
struct HostReportTargets {
    admission::AdmissionContext* admission = nullptr;
    telemetry::StatusHub* hub = nullptr;
    DeviceReportAnswerSender* answers = nullptr;
};

// "/api/hosts/<id>/metadata?account_details=true&password_access=true"
// appended to the base address.
std::string host_report_url(const HostReportingConfig& config);

// One report: snapshot, body, proof, the HTTPS exchange on the blocking
// pool, the answer's classification; then, unless the registry changed
// meanwhile (repeat at once, result dropped), the refusal event, the status
// hub's recognition mark, the approval record and the published answer.
platform::runtime::Task<ReportOutcome> report_host_to_website(const HostReportingConfig& config,
                                                              HostReportTargets targets);

// The loop's decisions, given the report to run: the deadlines, the merge
// window and the back-off. Ends with success when `stop` fires.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_reporting_loop(
    platform::runtime::Clock& clock, platform::runtime::watch::Receiver<std::uint64_t> reporting_changes,
    platform::runtime::watch::Receiver<std::uint64_t> registry_changes, platform::runtime::CancellationToken stop,
    std::function<platform::runtime::Task<ReportOutcome>()> report);

// The task body: the loop over `report_host_to_website` on the admission
// context's clock. `answers` is shared with whoever keeps the channel open
// across service runs (the Home runtime's program); the task lets its
// reference go when it ends.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_host_reporting(
    HostReportingConfig config, admission::AdmissionContextPtr admission, platform::runtime::CancellationToken stop,
    std::shared_ptr<telemetry::StatusHub> hub, std::shared_ptr<DeviceReportAnswerSender> answers);

}  // namespace korvane::mesh_vpn::mesh::host_reporting
