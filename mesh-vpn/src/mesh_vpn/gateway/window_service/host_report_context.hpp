// The host report context of a Home host's gateway service: who reports
// (the host section, the device identity and its 43-character text) and
// where (the reporting handles the program holds: the account service's
// base address, the HTTPS client that reaches it and the sender on which
// the account service's answers reach device enrollment). Host reporting
// runs from it for as long as the service runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/mesh/host_reporting/report_http_client.hpp"

namespace korvane::mesh_vpn::gateway::window_service {

// The issuer of a host's identity proofs: this prefix and its identity text.
inline constexpr std::string_view kHostIssuerPrefix = "korvane-host:";

// What the program gives a Home host's service for reporting; its answer
// channel's receiver is the Home runtime's.
struct HostReportHandles {
    // An HTTPS scheme and host, no trailing slash.
    std::shared_ptr<const std::string> base_address;
    mesh::host_reporting::ReportHttpClientPtr http_client;
    std::shared_ptr<mesh::host_reporting::DeviceReportAnswerSender> answers;
};

struct HostReportContext {
    config::KorvaneHostConfig host;
    std::string identity_text;
    std::shared_ptr<const identity::IdentityKeyPair> identity;
    HostReportHandles handles;
};

// Never fails.
HostReportContext new_host_report_context(config::KorvaneHostConfig host, identity::IdentityKeyPair identity,
                                          HostReportHandles handles);

// The reporting configuration host reporting runs with, for the devices of
// `registry`.
mesh::host_reporting::HostReportingConfig host_reporting_config(const HostReportContext& context,
                                                                home_runtime::HomeDeviceRegistryPtr registry);

}  // namespace korvane::mesh_vpn::gateway::window_service
