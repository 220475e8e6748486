// AppConfig: the main configuration record of korvane-host, the content of
// "mesh-vpn.toml" and of each saved connection's configuration file, with
// its TOML form (keys in declaration order, which is also the written order
// and the order in which missing required keys are reported).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::config {

namespace records = platform::records;

enum class VpnMode : std::uint8_t { client, gateway };
enum class HostAccessMode : std::uint8_t { lan_only, internet };
enum class HostForwarding : std::uint8_t { userspace, kernel };

struct VpnManagementAdministrator {
    std::string signing_identity;
    std::string transport_identity;
    friend bool operator==(const VpnManagementAdministrator&, const VpnManagementAdministrator&) = default;
};

// The administrators allowed to manage this host through signed records.
// Identities are plain texts here; their form is checked after reading.
struct VpnHostManagementConfig {
    std::string host_identity;
    std::vector<VpnManagementAdministrator> administrators;
    friend bool operator==(const VpnHostManagementConfig&, const VpnHostManagementConfig&) = default;
};

// The host's product registration.
struct KorvaneHostConfig {
    records::Uuid host_id;
    std::string display_name;
    friend bool operator==(const KorvaneHostConfig&, const KorvaneHostConfig&) = default;
};

struct AppConfig {
    std::optional<VpnHostManagementConfig> management;
    VpnMode mode = VpnMode::client;
    std::optional<HostForwarding> host_forwarding;
    std::vector<records::IpAddress> dns_servers;
    HostAccessMode host_access = HostAccessMode::internet;
    std::filesystem::path identity_path;
    std::string interface_name;
    std::uint16_t mtu = 0;
    std::optional<std::string> gateway_identity;
    std::vector<records::IpNetwork> routes;
    bool whitelist_enabled = false;
    std::vector<std::string> whitelist;
    bool password_required = false;
    std::optional<home::HomeClientProfile> home_client;
    std::optional<home::HostHomePolicy> home_host;
    std::optional<KorvaneHostConfig> kor_vane;

    // Never read from or written to a file. The classic gateway's password,
    // set at start from the password file named on the command line.
    SecretText gateway_password;
    // A Home client's access password, set in memory before a start.
    std::optional<SecretText> home_access_password;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The text of a configuration document -> the record, or the parse error.
std::expected<AppConfig, records::ParseError> parse_app_config(std::string_view text);

// The record -> the text of its TOML document. Fails only for an
// `identity_path` that is not valid UTF-8.
std::expected<std::string, records::WriteError> serialize_app_config(const AppConfig& config);

}  // namespace korvane::mesh_vpn::config

namespace korvane::platform::records {

template <>
struct EnumTraits<mesh_vpn::config::VpnMode> {
    static constexpr std::string_view name = "VpnMode";
    static constexpr std::array<std::string_view, 2> spellings{"client", "gateway"};
};

template <>
struct EnumTraits<mesh_vpn::config::HostAccessMode> {
    static constexpr std::string_view name = "HostAccessMode";
    static constexpr std::array<std::string_view, 2> spellings{"lan_only", "internet"};
};

template <>
struct EnumTraits<mesh_vpn::config::HostForwarding> {
    static constexpr std::string_view name = "HostForwarding";
    static constexpr std::array<std::string_view, 2> spellings{"userspace", "kernel"};
};

template <>
struct RecordTraits<mesh_vpn::config::VpnManagementAdministrator> {
    using R = mesh_vpn::config::VpnManagementAdministrator;
    static constexpr std::string_view name = "VpnManagementAdministrator";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{field("signing_identity", &R::signing_identity, Presence::required),
                                              field("transport_identity", &R::transport_identity, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::VpnHostManagementConfig> {
    using R = mesh_vpn::config::VpnHostManagementConfig;
    static constexpr std::string_view name = "VpnHostManagementConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{field("host_identity", &R::host_identity, Presence::required),
                                              field("administrators", &R::administrators, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::KorvaneHostConfig> {
    using R = mesh_vpn::config::KorvaneHostConfig;
    static constexpr std::string_view name = "KorvaneHostConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{field("host_id", &R::host_id, Presence::required),
                                              field("display_name", &R::display_name, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::AppConfig> {
    using R = mesh_vpn::config::AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{
        field("management", &R::management, Presence::optional),
        field("mode", &R::mode, Presence::required),
        field("host_forwarding", &R::host_forwarding, Presence::optional),
        field("dns_servers", &R::dns_servers, Presence::defaulted)
            .written_if([](const std::vector<IpAddress>& servers) { return !servers.empty(); }),
        field("host_access", &R::host_access, Presence::defaulted),
        field("identity_path", &R::identity_path, Presence::required),
        field("interface_name", &R::interface_name, Presence::required),
        field("mtu", &R::mtu, Presence::required),
        field("gateway_identity", &R::gateway_identity, Presence::optional),
        field("routes", &R::routes, Presence::required),
        field("whitelist_enabled", &R::whitelist_enabled, Presence::defaulted),
        field("whitelist", &R::whitelist, Presence::defaulted),
        field("password_required", &R::password_required, Presence::defaulted).written_if([](const bool& required) {
            return required;
        }),
        field("home_client", &R::home_client, Presence::optional),
        field("home_host", &R::home_host, Presence::optional),
        field("kor_vane", &R::kor_vane, Presence::optional)};
};

}  // namespace korvane::platform::records
