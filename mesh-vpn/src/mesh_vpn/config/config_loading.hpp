// Where korvane-host keeps its configuration and how it reads it: the
// application folder under XDG_CONFIG_HOME or HOME, loading and checking
// "mesh-vpn.toml", and the gateway password file of the headless mode.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::config {

// $XDG_CONFIG_HOME/pirvola/mesh-vpn when the variable is set (even empty),
// else $HOME/.config/pirvola/mesh-vpn. Only computed, never created.
std::expected<std::filesystem::path, errors::ServiceError> config_app_dir();

inline constexpr std::string_view kConfigFileName = "mesh-vpn.toml";

// "mesh-vpn.toml" in the application folder, or in the working directory
// when there is no application folder.
std::filesystem::path default_config_path();

// A configuration file's whole text: at most the record layer's document
// limit is read, so a file without end (a link to /dev/zero) or a huge one
// is refused at once, and the text must be UTF-8. The reason otherwise (the
// system's text of a failed open or read).
std::expected<std::string, std::string> read_config_text_file(const std::filesystem::path& path);

// Parses, adjusts and checks a configuration text as loading does; `path`
// names the file in the parse error.
std::expected<AppConfig, errors::ServiceError> app_config_from_text(std::string_view text,
                                                                    const std::filesystem::path& path);

// Reads, adjusts (no password required -> the allowed-device list is on)
// and checks the configuration file.
std::expected<AppConfig, errors::ServiceError> load_app_config(const std::filesystem::path& path);

// The password file named on the command line: at most 1024 bytes, line
// ends at its end removed, not empty, UTF-8.
std::expected<SecretText, errors::ServiceError> read_gateway_password_file(const std::filesystem::path& path);

}  // namespace korvane::mesh_vpn::config
