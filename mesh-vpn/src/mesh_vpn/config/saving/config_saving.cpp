#include "mesh_vpn/config/saving/config_saving.hpp"

#include <cstdint>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"

namespace korvane::mesh_vpn::config {

namespace {

using errors::config_error;
using errors::ServiceError;

constexpr std::string_view kConfigurationSubject = "VPN configuration";

std::unexpected<ServiceError> encoding_error(std::string_view reason) {
    return config_error(fmt::format("cannot encode configuration: {}", reason));
}

// What loading the saved text must give back: the record without the
// passwords, which are never stored, and with the loader's own adjustment.
AppConfig as_stored(AppConfig config) {
    config.gateway_password.clear();
    config.home_access_password.reset();
    if (!config.password_required) config.whitelist_enabled = true;
    return config;
}

}  // namespace

std::expected<void, ServiceError> save_app_config(const AppConfig& config, const std::filesystem::path& path) {
    if (auto valid = validate_app_config(config); !valid) return std::unexpected(std::move(valid.error()));
    const auto text = serialize_app_config(config);
    if (!text) return encoding_error(text.error().message);
    // A text the loader refuses, or reads as another record, is never written.
    auto loaded = app_config_from_text(*text, path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (*loaded != as_stored(config)) return encoding_error("the text does not load back as the same configuration");

    if (const auto folder = path.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(ServiceError{ServiceError::Io{errors::IoError{error, {}}}});
    }
    if (auto removed = storage::remove_legacy_password_file(path); !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    return storage::write_file_atomically(path, bytes, kConfigurationSubject);
}

std::expected<std::string, ServiceError> read_saved_home_configuration(const std::filesystem::path& path) {
    auto text = read_config_text_file(path);
    if (!text) {
        return config_error(fmt::format("cannot read saved Home configuration {}: {}", path.string(), text.error()));
    }
    return std::move(*text);
}

}  // namespace korvane::mesh_vpn::config
