#include "mesh_vpn/config/management_settings.hpp"

#include "mesh_vpn/config/stored_records.hpp"
#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::config {

namespace {

using relay::crypto::parse_identity_public_key;

std::unexpected<errors::IoError> other(std::string text) {
    return std::unexpected(errors::IoError::invalid(std::move(text)));
}

}  // namespace

std::expected<ManagementSettings, std::string> validate_management_settings(const VpnHostManagementConfig& config) {
    if (config.administrators.empty() || config.administrators.size() > kMaxAdministrators) {
        return std::unexpected("management administrators must be nonempty and within the configured limit");
    }
    auto host = parse_identity_public_key(config.host_identity);
    if (!host) return std::unexpected("management host_identity is not a valid Ed25519 identity");
    ManagementSettings settings;
    settings.host_identity = host->bytes();
    for (const auto& administrator : config.administrators) {
        auto signing = parse_identity_public_key(administrator.signing_identity);
        if (!signing) return std::unexpected("administrator signing identity is invalid");
        auto transport = parse_identity_public_key(administrator.transport_identity);
        if (!transport) return std::unexpected("administrator transport identity is invalid");
        settings.administrators.push_back({signing->bytes(), transport->bytes()});
    }
    // Compared as keys, not texts: two spellings of one key are one identity.
    for (std::size_t i = 0; i < settings.administrators.size(); ++i) {
        const auto& administrator = settings.administrators[i];
        if (!settings.by_transport.emplace(administrator.transport_identity, i).second ||
            !settings.by_signing.emplace(administrator.signing_identity, i).second) {
            return std::unexpected("management administrator mappings must be unique and unambiguous");
        }
    }
    return settings;
}

std::expected<ManagementSettings, errors::IoError> read_management_config_text(std::string_view text) {
    if (text.size() >= kManagementFileReadLimit) return other("VPN configuration exceeds management limit");
    auto source = platform::records::read_record_document<UpdaterPolicySource>(text);
    if (!source) return other(source.error().text());
    if (source->mode != VpnMode::gateway) return other("VPN management requires gateway role");
    if (!source->management) return other("VPN management disabled");
    auto settings = validate_management_settings(*source->management);
    if (!settings) return other(std::move(settings.error()));
    return std::move(*settings);
}

}  // namespace korvane::mesh_vpn::config
