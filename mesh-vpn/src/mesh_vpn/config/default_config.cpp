#include "mesh_vpn/config/default_config.hpp"

namespace korvane::mesh_vpn::config {

AppConfig default_app_config() {
    AppConfig config;
    config.mode = VpnMode::client;
    config.host_access = HostAccessMode::internet;
    config.identity_path = "mesh-vpn.key";
    config.interface_name = "pirvola";
    config.mtu = 1500;
    config.routes = {records::parse_ip_network("0.0.0.0/0").value(), records::parse_ip_network("::/0").value()};
    config.whitelist_enabled = true;
    return config;
}

}  // namespace korvane::mesh_vpn::config
