// The form in which the window program edits a configuration: the record
// shown as texts and switches, and the record built back from what the
// user typed (texts taken without the white space around them, the MTU
// parsed, the whole checked as a start would check it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::config {

struct ConfigForm {
    std::vector<records::IpAddress> dns_servers;
    std::string identity_path;
    std::string interface_name;
    std::string mtu;               // decimal digits; empty keeps the built-in MTU
    std::string gateway_identity;  // empty when absent
    std::string whitelist;         // one entry per line
    std::vector<records::IpNetwork> routes;
    // The gateway password as typed; never filled from a record, and
    // ignored while `no_password` is set.
    SecretText password;
    bool no_password = true;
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

// The form of `config`. The gateway password is not shown: it is released
// with the record, and `no_password` says whether the record asks for one.
ConfigForm app_config_form(AppConfig config);

// An MTU text as an unsigned 16-bit decimal number with at most one leading
// "+", or the integer parse error's text ("cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type"). Digits are read left to right, so an overflow is reported
// before a later bad digit.
std::expected<std::uint16_t, std::string_view> parse_mtu_text(std::string_view text);

// The record the form describes, checked with `validate_gateway_config`
// (its error is returned unchanged). Fails first with "identity path is
// required" for an empty identity path and with "invalid MTU: " and the
// parse error for an MTU text that is not a number.
std::expected<AppConfig, errors::ServiceError> app_config_from_form(const ConfigForm& form);

}  // namespace korvane::mesh_vpn::config
