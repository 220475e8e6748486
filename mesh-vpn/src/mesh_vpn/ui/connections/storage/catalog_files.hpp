// The files of the window's saved connections: a folder named like the
// configuration file with the extension "connections" (mesh-vpn.connections
// beside mesh-vpn.toml) holding "catalog.toml", the list of saved Homes and
// the current one, and one complete client configuration per Home,
// "<id>.toml". Reading repairs a selection that names no Home and migrates an
// existing client configuration into the first Home; writing goes through
// "catalog.tmp" (created exclusively, mode 0600, synced), is renamed over the
// catalog and the folder is synced, so a crash leaves the old catalog or the
// new one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/stored_records.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"

namespace korvane::mesh_vpn::ui::connections {

inline constexpr std::size_t kMaxSavedHomes = 32;
inline constexpr std::string_view kMigratedHomeName = "Saved connection";

struct CatalogPaths {
    std::filesystem::path connections_dir;
    std::filesystem::path catalog_file;
};

// The configuration path made absolute (joined to the current folder when
// relative) with its extension replaced by "connections", and "catalog.toml"
// in it. Fails only when the current folder is unknown: "cannot resolve
// config path: <error>".
std::expected<CatalogPaths, errors::ServiceError> connection_catalog_path(const std::filesystem::path& config_path);

// `<connections_dir>/<id>.toml` for a valid id.
std::expected<std::filesystem::path, errors::ServiceError> connection_profile_path(
    const std::filesystem::path& connections_dir, std::string_view id);

// The catalog document of a text, or "cannot parse <path>: <reason>"; no
// limits checked.
std::expected<config::StoredCatalog, errors::ServiceError> parse_connection_catalog(std::string_view text,
                                                                                    const std::filesystem::path& path);

// The catalog text as it is written: `selected_profile_id` first (left out
// when nothing is selected), then one `[[profiles]]` table per Home in list
// order with `id` before `name`.
std::expected<std::string, errors::ServiceError> encode_connection_catalog(const config::StoredCatalog& catalog);

// Nothing when the file does not exist; otherwise the parsed document or
// "cannot read connection catalog <path>: <error>".
std::expected<std::optional<config::StoredCatalog>, errors::ServiceError> read_connection_catalog(
    const std::filesystem::path& catalog_file);

// At most 32 profiles, valid ids and names, no id twice, no name twice after
// case folding, a valid selected id (it need not name a profile).
std::expected<void, errors::ServiceError> validate_stored_catalog(const config::StoredCatalog& catalog);

// Validates, then replaces the catalog file through "catalog.tmp".
std::expected<void, errors::ServiceError> write_connection_catalog(const CatalogPaths& paths,
                                                                   const config::StoredCatalog& catalog);

// Creates the folder and its missing parents: "cannot create connection
// directory <folder>: <error>".
std::expected<void, errors::ServiceError> create_connection_directory(const std::filesystem::path& folder);

// A missing file is success; otherwise "cannot remove <path>: <error>".
std::expected<void, errors::ServiceError> remove_file_if_present(const std::filesystem::path& path);

// Renames the written temporary catalog over the catalog file and syncs the
// folder: "cannot install connection catalog <catalog>: <error>".
std::expected<void, errors::ServiceError> install_catalog_file(const std::filesystem::path& temporary,
                                                               const std::filesystem::path& catalog_file);

// The checks of a saved Home record: id, name, host identity of at most 128
// bytes, MTU 1280–1500.
std::expected<void, errors::ServiceError> validate_connection_profile(const SavedHome& home);

// The record of a profile and its configuration, which must be a client
// configuration with a host identity.
std::expected<SavedHome, errors::ServiceError> saved_home_from_config(const config::StoredProfile& profile,
                                                                      const config::AppConfig& config,
                                                                      AccessPasswordState access_password);

struct LoadedHomes {
    std::vector<SavedHome> homes;  // in stored order
    std::optional<std::string> selected_id;
};

// Validates the catalog, loads every profile file and its saved access
// password (a password that cannot be read makes the state unreadable, after
// a warning) and repairs the selection: a stored selection that names no
// loaded Home becomes the first Home, or none without Homes, and the catalog
// is written back with it.
std::expected<LoadedHomes, errors::ServiceError> load_saved_homes(const CatalogPaths& paths,
                                                                  const std::filesystem::path& app_dir,
                                                                  const config::StoredCatalog& catalog);

// The first Home, "Saved connection", made from the current client
// configuration: its profile file and a catalog that selects it. A failure
// after the profile file was written removes that file again.
std::expected<LoadedHomes, errors::ServiceError> migrate_configuration_to_catalog(const CatalogPaths& paths,
                                                                                  const config::AppConfig& config);

}  // namespace korvane::mesh_vpn::ui::connections
