#include "mesh_vpn/gateway/window_service/host_report_context.hpp"

#include <utility>

namespace korvane::mesh_vpn::gateway::window_service {

HostReportContext new_host_report_context(config::KorvaneHostConfig host, identity::IdentityKeyPair identity,
                                          HostReportHandles handles) {
    std::string text = identity.text();
    return HostReportContext{std::move(host), std::move(text),
                             std::make_shared<const identity::IdentityKeyPair>(std::move(identity)),
                             std::move(handles)};
}

mesh::host_reporting::HostReportingConfig host_reporting_config(const HostReportContext& context,
                                                                home_runtime::HomeDeviceRegistryPtr registry) {
    mesh::host_reporting::HostReportingConfig config;
    config.display_name = context.host.display_name;
    config.host_id = context.host.host_id.bytes;
    config.issuer = std::string(kHostIssuerPrefix) + context.identity_text;
    config.identity_key = context.identity;
    config.http_client = context.handles.http_client;
    config.base_address = context.handles.base_address;
    config.registry = std::move(registry);
    return config;
}

}  // namespace korvane::mesh_vpn::gateway::window_service
