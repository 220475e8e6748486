// Saving a configuration file from the window program, and reading a saved
// Home's configuration text for its connections view.
//
// A configuration is saved only as a text the loader reads back as the same
// record: it is checked, encoded as TOML, read back through the loader and
// only then written, atomically, so a crash or a refused text leaves the old
// file in place. Passwords never reach the file: the gateway password and a
// Home access password live only in memory (the headless mode reads the
// gateway password from the file named by --password-file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::config {

// Checks `config` with `validate_app_config` (its error unchanged), encodes
// it ("cannot encode configuration: " and the reason on failure, also when
// the text would not load back as the same record), creates the file's
// folder with its missing ancestors (an I/O error on failure), removes the
// profile's legacy password file and replaces the file atomically. Nothing
// is written before the last step.
std::expected<void, errors::ServiceError> save_app_config(const AppConfig& config, const std::filesystem::path& path);

// The whole text of a saved Home configuration file, or the configuration
// error "cannot read saved Home configuration <path>: <reason>".
std::expected<std::string, errors::ServiceError> read_saved_home_configuration(const std::filesystem::path& path);

}  // namespace korvane::mesh_vpn::config
