// The management settings of a Home host (who may manage it through signed
// management records) and their checks: the host identity and each
// administrator's signing and transport identities must be valid Ed25519
// identities, with every administrator mapping unambiguous. Used by the
// configuration checks and by the management host when it loads
// "host.toml"; they belong to the configuration, which the management code
// builds on.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::config {

inline constexpr std::size_t kMaxAdministrators = 32;
// "host.toml" is read up to this size; a file of this size or more is refused.
inline constexpr std::size_t kManagementFileReadLimit = 65'537;

struct ManagementAdministrator {
    relay::crypto::PublicKeyBytes signing_identity{};
    relay::crypto::PublicKeyBytes transport_identity{};
};

// The checked settings: the host identity and the administrator table,
// looked up by transport identity (where a record arrives from) and by
// signing identity (who signed it).
struct ManagementSettings {
    relay::crypto::PublicKeyBytes host_identity{};
    std::vector<ManagementAdministrator> administrators;
    std::map<relay::crypto::PublicKeyBytes, std::size_t> by_transport;
    std::map<relay::crypto::PublicKeyBytes, std::size_t> by_signing;
};

std::expected<ManagementSettings, std::string> validate_management_settings(const VpnHostManagementConfig& config);

// The steps after "host.toml" was opened and read (at most
// kManagementFileReadLimit bytes): the size limit, the parse, the gateway
// role, the presence of management settings and their check. Failures are
// I/O errors of kind "other" carrying the text.
std::expected<ManagementSettings, errors::IoError> read_management_config_text(std::string_view text);

}  // namespace korvane::mesh_vpn::config
