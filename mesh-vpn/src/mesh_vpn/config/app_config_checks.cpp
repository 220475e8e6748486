/*
 * Checks an AppConfig rule by rule and answers with the first one broken, as a Config error in
 * most places. validate_app_config judges the record; validate_gateway_config runs it first and
 * then adds what a start needs, namely passwords, the allowed-device list and a Home profile for
 * clients, so its later tests can rely on the earlier ones. is_classic_gateway is the shared test
 * that decides who may use a gateway password and who cannot be managed. The functions only read
 * the record and keep no state.
 */
#include "mesh_vpn/config/app_config_checks.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::config {

using errors::config_error;

namespace {

using errors::ServiceError;
namespace records = platform::records;

bool in_network(const records::IpAddress& address, std::string_view network) {
    auto prefix = records::parse_ip_network(network).value();
    auto host = records::IpNetwork{address, static_cast<std::uint8_t>(address.is_v4() ? 32 : 128)};
    return home_helper::overlaps(home_helper::range_of(prefix), home_helper::range_of(host));
}

}  // namespace

bool is_usable_dns_server(const records::IpAddress& address) {
    if (address.is_v4()) {
        auto v4 = address.to_v4();
        return !v4.is_unspecified() && v4 != asio::ip::address_v4::broadcast() && !v4.is_multicast() &&
               !in_network(address, tun::kTunnelNetworkV4);
    }
    return !address.is_unspecified() && !address.is_multicast() && !in_network(address, tun::kTunnelNetworkV6);
}

namespace {

std::expected<void, ServiceError> check_dns_servers(const AppConfig& config) {
    if (config.dns_servers.size() > kMaxDnsServerOverrides) return config_error("too many DNS server overrides");
    for (std::size_t i = 0; i < config.dns_servers.size(); ++i) {
        const auto& server = config.dns_servers[i];
        // Only the entries before this one are searched, so an entry never matches itself and the
        // second of two equal servers fails. The limit above keeps this repeated search short.
        auto earlier = config.dns_servers.begin() + static_cast<std::ptrdiff_t>(i);
        if (!is_usable_dns_server(server) || std::find(config.dns_servers.begin(), earlier, server) != earlier) {
            return config_error("invalid or duplicate DNS server override");
        }
    }
    return {};
}

std::expected<void, ServiceError> check_management(const AppConfig& config) {
    if (!config.management) return {};
    if (config.mode != VpnMode::gateway) return config_error("management requires gateway mode");
    // The mode is known to be gateway here, so this refuses a gateway that has neither a Home part
    // nor a registration.
    if (is_classic_gateway(config)) {
        return config_error(
            "Managed updates need a Korvane host; a classic mesh-vpn --headless gateway cannot be managed. "
            "Remove [management] from this configuration.");
    }
    auto settings = validate_management_settings(*config.management);
    // Only the validity counts; the parsed settings are dropped and the error's text becomes a
    // Config error.
    if (!settings) return config_error(std::move(settings.error()));
    return {};
}

std::expected<void, ServiceError> check_registration(const AppConfig& config) {
    if (!config.kor_vane) return {};
    if (config.mode != VpnMode::gateway) return config_error("Korvane registration requires gateway mode");
    // A value-initialised Uuid stands for an identifier that was never set.
    if (config.kor_vane->host_id == records::Uuid{}) return config_error("Korvane host identifier is invalid");
    if (!text::is_display_name(config.kor_vane->display_name, kMaxHostDisplayNameChars)) {
        return config_error("Korvane display name is invalid");
    }
    return {};
}

// Compares character ranges directly, so the locale plays no part and each byte of a non-ASCII
// letter is refused. The empty name needs its own test, since all_of is true for an empty range.
bool is_interface_name(std::string_view name) {
    return !name.empty() && name.size() <= tun::kMaxInterfaceNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

std::expected<void, ServiceError> check_routes(const AppConfig& config) {
    std::set<records::IpNetwork, home_helper::PrefixLess> seen;
    for (const auto& route : config.routes) {
        // Duplicates are judged on the canonical form, so two routes written differently clash
        // when canonical_prefix maps them to the same prefix. The message shows that form, which
        // may differ from the text in the file.
        auto normalised = home_helper::canonical_prefix(route);
        if (!seen.insert(normalised).second) return config_error("duplicate routes: " + records::to_string(normalised));
    }
    return {};
}

// Each Home part fits one role and excludes the other: a gateway with `home_client` fails on
// client_ok, a client with `home_host` on host_ok, and a record with both fails in either mode. A
// record with neither passes.
std::expected<void, ServiceError> check_roles(const AppConfig& config) {
    bool client_ok = !config.home_client || (config.mode == VpnMode::client && !config.home_host);
    bool host_ok = !config.home_host || (config.mode == VpnMode::gateway && !config.home_client);
    if (!client_ok || !host_ok) return config_error("Home client and host configuration do not match the VPN role");
    if (config.home_host) return home_helper::validate_approved_networks(*config.home_host);
    return {};
}

std::expected<void, ServiceError> check_identities(const AppConfig& config) {
    // A client needs only its gateway's key, and its whitelist is not looked at. A gateway has its
    // whitelist entries checked, even while the list is switched off, and its `gateway_identity`
    // is not looked at.
    if (config.mode == VpnMode::client) {
        if (!config.gateway_identity) return config_error("client gateway identity is required");
        auto parsed = parse_identity_key_text(*config.gateway_identity);
        if (!parsed) return config_error("invalid gateway identity: " + parsed.error().message());
        return {};
    }
    for (std::size_t i = 0; i < config.whitelist.size(); ++i) {
        const auto& entry = config.whitelist[i];
        auto parsed = parse_identity_key_text(entry);
        if (!parsed) return config_error("invalid whitelist identity: " + parsed.error().message());
        auto earlier = config.whitelist.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::find(config.whitelist.begin(), earlier, entry) != earlier) {
            return config_error("duplicate whitelist identity: " + entry);
        }
    }
    return {};
}

}  // namespace

std::expected<relay::crypto::ParsedPublicKey, relay::crypto::IdentityKeyError> parse_identity_key_text(
    std::string_view key_text) {
    return relay::crypto::parse_identity_public_key(text::trim_white_space(key_text));
}

// `management` is left out of the test, which lets check_management use it to refuse managed
// classic gateways.
bool is_classic_gateway(const AppConfig& config) {
    return config.mode == VpnMode::gateway && !config.home_client && !config.home_host && !config.kor_vane;
}

std::expected<void, ServiceError> validate_app_config(const AppConfig& config) {
    if (auto dns = check_dns_servers(config); !dns) return dns;
    if (auto management = check_management(config); !management) return management;
    if (auto registration = check_registration(config); !registration) return registration;
    if (!is_interface_name(config.interface_name)) {
        return config_error("interface name must be 1-15 ASCII letters, digits, '-' or '_'");
    }
    // Both bounds are allowed values. The message is built from the same constants, so it follows
    // them when they change.
    if (config.mtu < tun::kMinMtu || config.mtu > tun::kMaxMtu) {
        return config_error(fmt::format("MTU must be {}-{}", tun::kMinMtu, tun::kMaxMtu));
    }
    if (auto routes = check_routes(config); !routes) return routes;
    // Either sign of a shared password is enough: the flag read from the file, or a password set
    // in memory while the flag is off.
    if ((config.password_required || !config.gateway_password.empty()) && !is_classic_gateway(config)) {
        return config_error(
            "Shared VPN passwords were removed. Upgrade this host with the Korvane installer or pair this device "
            "with its host again.");
    }
    // An absent `host_forwarding` does not compare equal to kernel, so it passes in every role, as
    // userspace does.
    if (config.host_forwarding == HostForwarding::kernel && (config.mode != VpnMode::gateway || !config.home_host)) {
        return config_error("Native TUN host forwarding applies only to a Korvane host with a Home network.");
    }
    if (auto roles = check_roles(config); !roles) return roles;
    return check_identities(config);
}

// Lengths are counted in bytes and both limits are accepted: 16 and 1024 pass, 15 and 1025 fail.
// The empty password is tested first to get its own message. The returned view is valid only while
// `config` lives and its password stays unchanged.
std::expected<std::optional<std::string_view>, ServiceError> required_gateway_password(const AppConfig& config) {
    if (!config.password_required) return std::nullopt;
    const auto password = config.gateway_password.view();
    if (password.empty()) return config_error("gateway password is required for this start");
    if (password.size() > kMaxGatewayPasswordBytes) return config_error(std::string(kGatewayPasswordTooLong));
    if (password.size() < kMinGatewayPasswordBytes) {
        return config_error("gateway password must contain at least 16 UTF-8 bytes");
    }
    return password;
}

std::expected<void, ServiceError> check_home_access_password(const AppConfig& config) {
    // Password access and a password in memory must come together or not at all. Only the presence
    // is compared here, not the content.
    bool password_access = config.home_client && config.home_client->access == home::HomeClientAccess::password;
    if (password_access && !config.home_access_password) {
        return config_error("Enter the access password for this home before connecting.");
    }
    if (!password_access && config.home_access_password) {
        return config_error("Only homes added with an access password can connect with one.");
    }
    return {};
}

std::expected<void, ServiceError> validate_gateway_config(const AppConfig& config) {
    if (auto valid = validate_app_config(config); !valid) return valid;
    if (config.mode == VpnMode::gateway) {
        if (is_classic_gateway(config)) {
            // A classic gateway needs at least one way to admit devices.
            if (!config.password_required && !config.whitelist_enabled) {
                return config_error("A VPN gateway needs a password, an allowed-device list, or both.");
            }
            // Also called when only the list is in use; it then returns an empty optional, which
            // is a success. The password itself is not needed here.
            if (auto password = required_gateway_password(config); !password) {
                return std::unexpected(std::move(password.error()));
            }
        } else if (!config.whitelist_enabled) {
            return config_error(
                "Home access requires the allowed-device list. Add devices through pairing or administrator "
                "approval.");
        }
    } else if (!config.home_client) {
        return config_error(
            "This connection uses the retired classic VPN profile. Pair this device with your Korvane host again.");
    }
    // Applies to both roles. A gateway has no `home_client` after check_roles, so it passes only
    // without a Home access password in memory.
    return check_home_access_password(config);
}

}  // namespace korvane::mesh_vpn::config
