// Small operations other parts of korvane-host ask of the VPN service: the
// file of a saved VPN connection in the saved-connection catalog, and the
// lease flag of an admission record.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::service {

// `directory`/`<id>.toml`, for an identifier of exactly 32 hexadecimal
// digits (either case); otherwise the configuration error "VPN connection
// identifier is invalid".
std::expected<std::filesystem::path, errors::ServiceError> saved_connection_path(const std::filesystem::path& directory,
                                                                                 std::string_view connection_id);

// Whether an admission record holds a Home lease (`home_lease`, a handle
// that is empty for a classic admission).
template <class Record>
requires requires(const Record& record) {
    static_cast<bool>(record.home_lease);
}
bool admission_has_lease(const Record& record) {
    return static_cast<bool>(record.home_lease);
}

}  // namespace korvane::mesh_vpn::service
