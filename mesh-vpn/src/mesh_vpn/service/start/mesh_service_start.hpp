// The common start of every VPN service that talks to the relay network
// (`start_mesh_service`): the configuration checked for its role, the
// device identity loaded (created when missing), management prepared when
// configured, Home admission started on a host or the gateway identity
// demanded on a client, the mesh engine run, and the running engine handed
// to the Home admission step, whose outcome is the start's. The user-space
// gateway start and the native Home session call it.
//
// The status texts of the start, both phase 1: "Loading identity", then
// "Connecting to seed relays"; later phases belong to the callers and to the
// Home admission step. Only a failed Home admission step makes the start
// stop the engine itself; every earlier failure leaves no engine behind.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/management/host_state.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/management_requests.hpp"

namespace korvane::mesh_vpn::service {

inline constexpr std::string_view kServiceLogTarget = "mesh_vpn::service";
inline constexpr std::string_view kLoadingIdentityText = "Loading identity";
inline constexpr std::string_view kConnectingSeedRelaysText = "Connecting to seed relays";

// The service loop's view of the admission: the gateway identity's bytes,
// the VPN mode and, on an admitted Home client, its authorization.
struct ServiceAdmissionView {
    std::shared_ptr<const std::vector<std::uint8_t>> gateway_identity;
    config::VpnMode mode = config::VpnMode::client;
    std::optional<home::HomeClientAuthorization> home_authorization;
};

// What the start hands the Home admission step, and what the service's
// runners take once the step has done its part (the members after
// `gateway_identity` are the step's).
struct PreparedMeshService {
    std::shared_ptr<mesh::MeshEngine> engine;
    mesh::EngineInbox inbox;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::optional<management::ManagementHostState> management;
    // The gateway role's admission host; none on a client.
    mesh_vpn::admission::AdmissionContextPtr admission_host;
    bool gateway_role = false;
    std::optional<std::string> gateway_identity;
    // The configuration; on an admitted client its `routes` are the lease's
    // home networks.
    std::optional<config::AppConfig> config;
    // The gateway and virtual DNS addresses.
    std::optional<platform::records::IpAddress> gateway_ipv6;
    std::optional<platform::records::IpAddress> gateway_ipv4;
    // With management configured: its queue, engine and administrators.
    std::optional<ManagementRequests> management_requests;
    ServiceAdmissionView admission_view;
};

// The Home admission step: obtains the client's Home admission (or, in the
// gateway role, readies the host's answers) over the running engine. It
// owns the record while it runs; on failure the start stops the engine.
using HomeAdmissionStep =
    std::function<platform::runtime::Task<std::expected<PreparedMeshService, errors::ServiceError>>(
        std::shared_ptr<PreparedMeshService>)>;

struct MeshServiceRequest {
    config::AppConfig config;
    std::filesystem::path identity_path;
    // True when this service answers admissions (a VPN gateway or a Home
    // host), false on a client.
    bool gateway_role = false;
    // Started by the caller already (gateway role only).
    mesh_vpn::admission::AdmissionContextPtr admission_host;
    // The 43-character identity of the host or gateway a client talks to.
    std::optional<std::string> gateway_identity;
    std::vector<platform::records::IpNetwork> requested_routes;
    // From the seed relay list (`load_seed_relays`).
    std::vector<std::string> seed_relays;
    std::shared_ptr<const mesh::UnderlayHook> underlay_hook;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    platform::runtime::CancellationToken startup;
    // The system clock when none.
    std::shared_ptr<platform::runtime::Clock> clock;
    HomeAdmissionStep home_admission_step;
};

// The management state of this host from the configuration's management
// section: Config with the settings check's text, or "management
// host_identity does not match the loaded host key" when the section names
// another host. State folder "/var/lib/korvane-host".
std::expected<management::ManagementHostState, errors::ServiceError> prepare_management(
    const config::VpnHostManagementConfig& section, const relay::crypto::IdentityKey& identity);

platform::runtime::Task<std::expected<PreparedMeshService, errors::ServiceError>> start_mesh_service(
    MeshServiceRequest request);

}  // namespace korvane::mesh_vpn::service
