// The window's model of its saved connections and the operations that change
// them: selecting the current Home, saving a new or changed Home, removing
// one, and applying a Home to the window's configuration form.
//
// Every change is prepared on copies of the indexes, the files are written
// (saved access password, profile file, catalog), and only then the model
// takes the copies. When a later write fails, what was already written is
// put back byte for byte (the profile file and the encrypted password
// record), so a failed operation leaves both the model and the files as they
// were. No GUI code lives here; the window's views call these functions on
// its user-interface thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/config_form.hpp"
#include "mesh_vpn/config/saved_home_checks.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/ui/connections/home_settings.hpp"
#include "mesh_vpn/ui/connections/storage/catalog_files.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"

namespace korvane::mesh_vpn::ui::connections {

// (name key, id): the order in which the Homes are listed and written.
using RenderKey = std::pair<std::string, std::string>;

struct ConnectionCatalog {
    std::filesystem::path connections_dir;
    std::filesystem::path catalog_file;
    std::filesystem::path app_dir;
    std::vector<RenderKey> render_order;  // ascending
    std::optional<std::string> selected_id;
    std::optional<std::string> expanded_home_id;
    std::optional<std::string> last_expanded_home_id;
    // The disclosure animations of the Home list, by animation id.
    std::map<std::string, float, std::less<>> disclosure_progress;
    // The settings dialog's form (a copy of the Home), while it is open.
    std::optional<HomeSettingsForm> settings_form;
    std::optional<SavedHome> pending_removal;
    std::map<std::string, RenderKey, std::less<>> id_index;
    config::SavedHomeNames name_index;
    std::map<RenderKey, SavedHome> entries;

    CatalogPaths paths() const { return {connections_dir, catalog_file}; }
};

// A failure to open the saved connections: the error as the operation gave
// it and the file it concerns (the catalog, or the profile file that failed).
struct CatalogOpenError {
    errors::ServiceError error;
    std::filesystem::path file;
};

// The error's text, with the file named when the text does not name it.
std::string to_string(const CatalogOpenError& error);

// Opens the saved connections of the configuration file `config_path`: reads
// and repairs the catalog, or, when there is none, migrates `current` (a
// client configuration with a host identity) into the first Home. Without a
// catalog and with nothing to migrate, the model is empty and nothing is
// written. `app_dir` holds the saved access passwords.
std::expected<ConnectionCatalog, CatalogOpenError> open_connection_catalog(const std::filesystem::path& config_path,
                                                                           const config::AppConfig& current,
                                                                           const std::filesystem::path& app_dir);

// The model of already loaded Homes (no file is touched).
ConnectionCatalog build_connection_catalog(const CatalogPaths& paths, const std::filesystem::path& app_dir,
                                           LoadedHomes loaded);

// The current Home, or none.
const SavedHome* connections_find_profile(const ConnectionCatalog& catalog);
const SavedHome* connections_entry_by_id(const ConnectionCatalog& catalog, std::string_view id);

// Opens the settings dialog on a copy of the Home, releasing a dialog open
// before; an unknown id is the configuration error "Home no longer exists".
std::expected<void, errors::ServiceError> open_home_settings(ConnectionCatalog& catalog, std::string_view id);

// Keeps a copy of the Home for the removal confirmation (or nothing when the
// id is unknown), releasing what was kept before.
void request_home_removal(ConnectionCatalog& catalog, std::string_view id);

// Makes the Home current in the catalog and the model, applies it to `form`
// and writes the configuration built from the form to `config_path`. When
// building or writing the configuration fails, the new selection stays.
std::expected<void, errors::ServiceError> select_home(ConnectionCatalog& catalog, std::string_view id,
                                                      config::ConfigForm& form,
                                                      const std::filesystem::path& config_path);

// Adds or replaces a Home and makes it current: its access password (as the
// record's state asks), its profile file (`app_config` with the record's Home
// client settings) and the catalog. The caller writes the configuration file.
std::expected<void, errors::ServiceError> save_home(ConnectionCatalog& catalog, const SavedHome& record,
                                                    const config::AppConfig& app_config);

// Removes a Home: its saved access password, its catalog entry, then its
// legacy password file and profile file. A failure of the last two is
// returned although the Home is already gone.
std::expected<void, errors::ServiceError> remove_home(ConnectionCatalog& catalog, std::string_view id);

// Copies the Home's settings into the form: client mode, host identity, MTU,
// the saved password when the Home uses password access and has one, and the
// Home client settings (password access only together with that password).
void apply_home_to_form(const SavedHome& home, config::ConfigForm& form);

// The form without a current Home: no host identity, no Home client
// settings.
void clear_home_from_form(config::ConfigForm& form);

// The record of a Home that pairing approved: a new id, MTU 1500, home-only
// with strict Home DNS in both modes, visible sharing, and password access
// with the password saved when one was entered, paired access otherwise.
SavedHome approved_home_record(std::string_view name, std::string_view host_identity,
                               const std::optional<config::SecretText>& access_password);

void insert_render_key(std::vector<RenderKey>& render_order, std::size_t position, RenderKey key);

}  // namespace korvane::mesh_vpn::ui::connections
