// The per-user key of the stored Home access passwords and the file names
// derived from a saved connection's path. The key file is created once
// (create-new, mode 0600, installed by hard link so two first saves agree on
// one key) and is only ever read afterwards, and only when it is a regular
// file of this user that no other account can open.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/storage/home_access_secret_error.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::storage {

using HomeAccessKey = relay::crypto::SecretBytes<32>;

// The fixed prefix of the associated data of every stored password.
inline constexpr std::string_view kHomeAccessLabelPrefix = "korvane-home-access-password-label";

struct HomeAccessSecretPaths {
    std::filesystem::path key;     // "home-access-secrets.key"
    std::filesystem::path record;  // "home-access-<id>.toml"
    std::string label;             // prefix + <id>
};

// The first 24 hex digits of BLAKE3 of the path's absolute text; a relative
// path is joined to the current folder. Fails when that folder is unknown.
std::expected<std::string, errors::IoError> connection_file_id(const std::filesystem::path& path);

std::expected<HomeAccessSecretPaths, errors::ServiceError> home_access_secret_paths(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection);

// Nothing when the key file does not exist.
std::expected<std::optional<HomeAccessKey>, HomeAccessSecretError> read_home_access_key(
    const std::filesystem::path& key_path);

// The existing key, or a new random one installed without ever replacing a
// key file another process created meanwhile.
std::expected<HomeAccessKey, HomeAccessSecretError> read_or_create_home_access_key(
    const std::filesystem::path& key_path);

}  // namespace korvane::mesh_vpn::storage
