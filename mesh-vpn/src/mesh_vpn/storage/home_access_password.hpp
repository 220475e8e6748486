// Stored Home access passwords: the window saves a Home's access password
// once, encrypted with AES-256-GCM under the per-user key, in a record that
// only opens for the saved connection it was written for. Also removes the
// plain-text password files of earlier versions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/storage/home_access_secret_error.hpp"

namespace korvane::mesh_vpn::storage {

inline constexpr std::size_t kMaxHomeAccessPasswordBytes = 256;
inline constexpr std::size_t kMaxHomeAccessRecordSize = 1024;
inline constexpr std::size_t kMaxHomeAccessCiphertext = 272;  // the longest password + the 16-byte tag

// 1 to kMaxHomeAccessPasswordBytes bytes of UTF-8 with no control character.
bool is_valid_home_access_password(std::string_view password);

// Nothing when no password is stored for the connection.
std::expected<std::optional<config::SecretText>, HomeAccessSecretError> load_home_access_password(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection);

// Saves or replaces the connection's password; with none, forgets it.
std::expected<void, HomeAccessSecretError> store_home_access_password(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection,
    const std::optional<config::SecretText>& password);

// Removes "password-<id>.toml" of a configuration file from the application
// folder; a missing file is success.
std::expected<void, errors::ServiceError> remove_legacy_password_file(const std::filesystem::path& config_file);

}  // namespace korvane::mesh_vpn::storage
