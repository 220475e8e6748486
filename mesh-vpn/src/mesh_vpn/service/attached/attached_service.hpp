// The VPN service as it runs attached to the process (`run_attached_service`):
// given the running mesh engine, the Home runtime, the service settings and
// an optional packet device (the TUN device, the user-space gateway, or
// none), it checks that the combination can run, starts the VPN workers of
// its worker plan (`plan_service_task_set`, service_task_set.hpp) as tasks
// of one worker set, publishes the running status and supervises the
// workers until the caller's stop token fires or the first worker ends. It
// then takes the service down in a fixed order: the workers (3 s each to
// end by themselves, then aborted), the Home client authorization, a Home
// host's admission entries, the packet device and last the mesh engine.
//
// Every check runs before the worker set exists or any status is published,
// and every failure stops the mesh engine; so a service that fails to start
// leaves no worker, no engine and no "running" status behind.
//
// What runs, by role and device:
//
//     Home host, user-space gateway   device ingress, two batchers, service
//                                     loop, pairing host, Home session (and
//                                     the Home runtime's two host workers
//                                     with a Home budget)
//     classic gateway, any device     device ingress, two batchers, service
//                                     loop
//     client, TUN device              device ingress, two batchers, service
//                                     loop, admission renewal
//     client, no device               service loop, admission renewal
//
// each with the sharing link, the Home directory, the management host and
// host reporting when configured. The TUN and mesh-only services and the
// user-space gateway start run it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/home_runtime/tasks/runtime_tasks.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/attached/packet_device.hpp"
#include "mesh_vpn/service/attached/vpn_worker_set.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/service/loop/pairing_host_task.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/service/renewal/renewal_request.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "mesh_vpn/sharing/link/sharing_link.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::service::attached {

using errors::ServiceError;

inline constexpr std::string_view kAttachedLogTarget = "mesh_vpn::service::attached";

inline constexpr std::string_view kHomeRoutesNeedEnvironmentText =
    "Home routes require the current OS network environment";
inline constexpr std::string_view kDeviceRequiredText = "Only Home clients can run without a packet device";
inline constexpr std::string_view kHostNeedsDeviceText = loop::kHostNeedsDeviceText;
inline constexpr std::string_view kGatewayAdmissionUnavailableText = loop::kGatewayAdmissionUnavailableText;
inline constexpr std::string_view kGatewayIdentityMissingText = "client gateway identity is missing";
inline constexpr std::string_view kClientAuthorizationUnavailableText = "Home client authorization is unavailable";
inline constexpr std::string_view kTunnelPolicyMissingText = "packet device has no local tunnel policy";

inline constexpr std::string_view kHostRunningText = "VPN host running";
inline constexpr std::string_view kConnectedText = "Connected";
inline constexpr std::string_view kOnHomeNetworkText =
    "On your home network. Home access isn't needed here, and file sharing stays on.";

// The settings the service reads itself.
struct AttachedServiceSettings {
    // The 43-character identity of the host or gateway a client talks to.
    std::optional<std::string> client_gateway_identity;
    std::uint16_t mtu = 1400;
    // True when this service answers admissions (a VPN gateway or a Home
    // host); false on a client.
    bool gateway_role = false;
};

// What the service loop takes besides the prepared service: the Home
// host's admission answer, a Home client's take-over of the host's
// answers, and the delivery of Home session packets. Each may be left
// empty; the loop then treats that traffic as it does without it.
struct ServiceLoopAdapters {
    loop::HomeAdmissionAnswer home_admission;
    // Unset: `answer_presence_probe` over the gateway admission.
    loop::PresenceAnswer presence;
    std::shared_ptr<loop::HomeClientAnswers> home_client;
    std::shared_ptr<loop::HomeBatchDelivery> home_batches;
    // A classic gateway's admission handling.
    std::optional<classic::ClassicGateway> classic;
    // Unset: `require_live_home_endpoint` over the engine.
    loop::LiveEndpointCheck live_endpoint;
};

// The Home runtime's host side, prepared by the caller for this service:
// the parts of its two host workers (device enrollment and the registry
// admission sync) and what ends the host side once the service is down.
struct HomeRuntimeHostSide {
    home_runtime::HomeRuntimeTaskParts parts;
    std::function<void()> end;
};

// The Home runtime as this service uses it. On a Home host the host
// admission context (with its pairing state); on a Home client the
// client's Home authorization.
struct AttachedHomeRuntime {
    mesh_vpn::admission::AdmissionContextPtr host_admission;
    std::optional<loop::PairingHostShared> pairing;
    std::optional<HomeRuntimeHostSide> host_side;
    std::optional<home::HomeClientAuthorization> client_authorization;
    // The Home access password the client was admitted with, which its
    // renewals offer again.
    std::optional<config::SecretText> client_access_password;
};

// The sharing link of a Home client session: the link's inputs (its end
// cell among them; the caller took the session channels for it) and the
// sharing source the admission renewal follows.
struct AttachedSharingLink {
    sharing::link::SharingLinkInputs inputs;
    std::optional<renewal::RenewalSharingSource> renewal_source;
};

// What the Home directory worker of a Home host is given: the Home budget,
// the host admission context, the engine and the Home directory and
// file-transfer receivers taken out of the engine inbox.
struct HomeBudgetGuard {
    std::shared_ptr<home_budget::HomeBudget> budget;
    mesh_vpn::admission::AdmissionContextPtr host_admission;
    std::shared_ptr<mesh::MeshEngine> engine;
    mesh::SessionChannels channels;
};
using HomeDirectoryRun = std::function<WorkerTask(HomeBudgetGuard, platform::runtime::CancellationToken)>;

// A worker the caller builds whole (the management host): run with the
// worker token.
using WorkerRun = std::function<WorkerTask(platform::runtime::CancellationToken)>;

// The inputs, moved into the service when it starts.
struct AttachedServiceContext {
    AttachedServiceSettings settings;
    // What the service start prepared (engine, inbox, admission view,
    // gateway admission host, configuration), handed to the service loop.
    PreparedMeshService prepared;
    ServiceLoopAdapters loop;
    // With a packet device: the rule that picks each outbound packet's
    // peer (or refuses it); a device without one fails the start with
    // Config "packet device has no local tunnel policy".
    std::shared_ptr<ingress::LocalTunnelPolicy> tunnel_policy;
    AttachedHomeRuntime home_runtime;
    std::optional<WorkerRun> management;
    std::optional<mesh::host_reporting::HostReportingConfig> host_reporting;
    // Where host reporting publishes the account service's answers; a
    // fresh channel when unset.
    std::shared_ptr<mesh::host_reporting::DeviceReportAnswerSender> host_report_answers;
    std::optional<AttachedSharingLink> sharing_link;
    std::optional<HomeDirectoryRun> home_directory;
    std::shared_ptr<home_budget::HomeBudget> home_budget;
    // True when the service runs in the current OS network environment.
    bool network_environment = true;
    // Timers of the workers and of the drains; the system clock when unset.
    std::shared_ptr<platform::runtime::Clock> clock;
    // Counts every worker while it exists (a fresh tracker when unset).
    std::optional<platform::runtime::TaskTracker> tracker;
};

// The service's shared handle on its packet device and the Home client
// authorization it runs under; built only when a device is given.
struct AttachedDevice {
    std::shared_ptr<AttachedPacketDevice> device;
    std::optional<home::HomeClientAuthorization> client_authorization;
};

// Which worker a start is for.
enum class VpnWorker : std::uint8_t {
    HomeRuntimeHost,  // the Home runtime's two host workers
    DeviceIngress,
    DnsBatcher,      // queue class 1
    GeneralBatcher,  // queue class 0
    ServiceLoop,
    PairingHost,
    HomeSession,
    SharingLink,
    AdmissionRenewal,
    HomeDirectory,
    ManagementHost,
    HostReporting,
};
std::string_view to_string(VpnWorker worker);

// What the start built, lent to each worker's start. A worker takes what
// it needs (moving out what only it uses).
struct WorkerInputs {
    AttachedServiceContext& context;
    platform::runtime::CancellationToken worker_token;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<platform::runtime::Clock> clock;
    // With a device only.
    std::shared_ptr<AttachedDevice> device;
    std::shared_ptr<queue::VpnOutboundQueue> queue;
    std::shared_ptr<ingress::PayloadPool> payloads;
    // A client's admission responses: the sender for the service loop
    // (none with the gateway role), the receiver for the renewal.
    std::shared_ptr<platform::runtime::watch::Sender<std::uint64_t>> responses;
    std::optional<platform::runtime::watch::Receiver<std::uint64_t>> response_receiver;
    std::optional<renewal::RenewalRequest> renewal;
    std::optional<HomeBudgetGuard> budget_guard;
};

// Builds each worker's task; the service's own builds the real workers.
// The Home runtime's host workers go straight into the set.
class VpnWorkerStarts {
public:
    virtual ~VpnWorkerStarts() = default;
    virtual WorkerTask start(VpnWorker worker, WorkerInputs& inputs);
    virtual void start_home_runtime_host(HomeRuntimeHostSide& host_side, VpnWorkerSet& set,
                                         platform::runtime::CancellationToken token);
};

// What the service stops on its way out; the real operations unless a
// test puts its own in their place.
struct AttachedServiceStops {
    std::function<platform::runtime::Task<void>(std::shared_ptr<mesh::MeshEngine>)> stop_engine;
    std::function<void(const home::HomeClientAuthorization&)> cancel_client_authorization;
    std::function<platform::runtime::Task<void>(home::HomeClientAuthorization)> retire_client_authorization;
};

struct AttachedServiceRequest {
    AttachedServiceContext context;
    // The caller's: cancelling it asks the service to stop; never
    // cancelled by the service.
    platform::runtime::CancellationToken stop;
    std::shared_ptr<telemetry::StatusHub> hub;
    // None: the service runs without a packet device (a Home client only).
    std::shared_ptr<AttachedPacketDevice> device;
    // Unset: the real workers and stops.
    std::shared_ptr<VpnWorkerStarts> workers;
    AttachedServiceStops stops;
};

// Success once the service was told to stop (and every part of it is
// down), or the error that ended it.
platform::runtime::Task<std::expected<void, ServiceError>> run_attached_service(AttachedServiceRequest request);

// The start check of a client's Home authorization: State "Home client
// authorization is unavailable" without one.
std::expected<home::HomeClientAuthorization, ServiceError> require_home_client_authorization(
    const std::optional<home::HomeClientAuthorization>& authorization);

}  // namespace korvane::mesh_vpn::service::attached
