/*
 * Turns a connection identifier into its catalog file path, checking the identifier first so that
 * text holding separators or dots comes back as an error and is never joined to the directory.
 */
#include "mesh_vpn/service/saved_connection.hpp"

#include <string>

#include "mesh_vpn/config/saved_home_checks.hpp"

namespace korvane::mesh_vpn::service {

std::expected<std::filesystem::path, errors::ServiceError> saved_connection_path(const std::filesystem::path& directory,
                                                                                 std::string_view connection_id) {
    if (auto valid = config::validate_connection_id(connection_id); !valid) return std::unexpected(valid.error());
    return directory / (std::string(connection_id) + ".toml");
}

}  // namespace korvane::mesh_vpn::service
