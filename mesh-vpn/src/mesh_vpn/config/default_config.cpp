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

ConfigForm app_config_form(AppConfig config) {
    ConfigForm form;
    form.dns_servers = std::move(config.dns_servers);
    form.identity_path = config.identity_path.string();
    form.interface_name = std::move(config.interface_name);
    form.mtu = std::to_string(config.mtu);
    form.gateway_identity = config.gateway_identity.value_or("");
    for (std::size_t i = 0; i < config.whitelist.size(); ++i) {
        if (i != 0) form.whitelist += '\n';
        form.whitelist += config.whitelist[i];
    }
    form.whitelist_enabled = config.whitelist_enabled;
    form.kernel_forwarding = config.host_forwarding == HostForwarding::kernel;
    form.mode = config.mode;
    form.host_access = config.host_access;
    form.management = std::move(config.management);
    form.home_client = config.home_client;
    form.home_host = std::move(config.home_host);
    form.kor_vane = std::move(config.kor_vane);
    form.home_access_password = std::move(config.home_access_password);
    return form;
}

}  // namespace korvane::mesh_vpn::config
