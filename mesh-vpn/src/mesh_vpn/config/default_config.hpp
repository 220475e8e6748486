// The window program's two views of a configuration besides the file: the
// built-in record it starts from, and the form in which the user edits a
// configuration, with texts for the fields typed by hand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"

namespace korvane::mesh_vpn::config {

// Client mode on "pirvola", MTU 1500, everything routed through the tunnel
// (0.0.0.0/0 and ::/0), the allowed-device list on.
AppConfig default_app_config();

struct ConfigForm {
    std::vector<records::IpAddress> dns_servers;
    std::string identity_path;
    std::string interface_name;
    std::string mtu;               // decimal digits
    std::string gateway_identity;  // empty when absent
    std::string whitelist;         // one entry per line
    bool whitelist_enabled = false;
    bool kernel_forwarding = false;  // host_forwarding is "kernel"
    VpnMode mode = VpnMode::client;
    HostAccessMode host_access = HostAccessMode::internet;
    std::optional<VpnHostManagementConfig> management;
    std::optional<home::HomeClientProfile> home_client;
    std::optional<home::HostHomePolicy> home_host;
    std::optional<KorvaneHostConfig> kor_vane;
    std::optional<SecretText> home_access_password;
};

// The form of `config`; routes, the password requirement and the gateway
// password are not part of the form and are released with the record.
ConfigForm app_config_form(AppConfig config);

}  // namespace korvane::mesh_vpn::config
