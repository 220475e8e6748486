/*
 * Keeps the saved Homes in step between the files on disk and four in-memory containers: the
 * entries, the id and name indexes and a sorted key list. Opening reads or migrates the stored
 * Homes and builds all four from them; lookups go from id to key to entry. Saving and removing
 * check first, back up what they will overwrite, write the files and swap in the changed indexes
 * last. Selecting a Home writes the catalog, updates the model and then sends the record through
 * the configuration form into the configuration file.
 */
#include "mesh_vpn/ui/connections/connection_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/file_reading.hpp"
#include "mesh_vpn/storage/home_access_key.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"
#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace {

using errors::config_error;
using errors::ServiceError;

constexpr std::string_view kProfileSubject = "saved Home configuration";
constexpr std::string_view kPasswordSubject = "encrypted Home access password";

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> home_missing() {
    return config_error("Home no longer exists");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The name key comes first, so the id only breaks ties. A rename changes the key, so the old entry
// must be removed under its old key.
RenderKey key_of(const SavedHome& home) {
    return {config::home_name_key(home.name), home.id};
}

// The position of `key` in the sorted list, or none when it is not there.
std::optional<std::size_t> find_render_key(const std::vector<RenderKey>& order, const RenderKey& key) {
    // Bisection needs an ascending list and yields the first key not less than the wanted one. In
    // [a, c] a search for b stops at c, and the equality test turns that into none.
    const auto found = std::lower_bound(order.begin(), order.end(), key);
    if (found == order.end() || *found != key) return std::nullopt;
    return static_cast<std::size_t>(found - order.begin());
}

// Takes the map as a parameter so that callers can build the file's contents from a changed copy
// before the model takes it.
config::StoredCatalog stored_catalog_of(const std::map<RenderKey, SavedHome>& entries,
                                        std::optional<std::string> selected) {
    config::StoredCatalog catalog{std::move(selected), {}};
    catalog.profiles.reserve(entries.size());
    for (const auto& [key, home] : entries)
        catalog.profiles.push_back({home.id, home.name});
    return catalog;
}

// Puts the failed write first and the failed undo second, because the files may then differ from
// the model and both reasons matter.
std::unexpected<ServiceError> restore_failed_error(const ServiceError& first, const ServiceError& undo) {
    return config_error(errors::to_string(first) +
                        "; restoring the previous Home also failed: " + errors::to_string(undo));
}

// The encrypted password record of a Home exactly as it is on disk (or its
// absence), so that an undo puts back even a record that cannot be read.
struct PasswordRecordBackup {
    std::filesystem::path record;
    // None means there was no record, so an undo deletes whatever has been written since. An empty
    // string is a file of zero bytes and is written back.
    std::optional<std::string> bytes;
};

std::expected<PasswordRecordBackup, ServiceError> back_up_password_record(const std::filesystem::path& app_dir,
                                                                          const std::filesystem::path& profile) {
    const auto paths = storage::home_access_secret_paths(app_dir, profile);
    if (!paths) return std::unexpected(paths.error());
    const auto limit = platform::records::kMaxDocumentBytes;
    auto bytes = storage::read_file_bounded(paths->record, limit);
    // A record over the limit stops the operation while the old one is still in place; a record of
    // exactly the limit passes.
    if (!bytes || (*bytes && (*bytes)->size() > limit)) {
        const auto reason =
            bytes ? fmt::format("the file is larger than {} bytes", limit) : errors::to_string(bytes.error());
        return config_error(fmt::format("cannot read {}: {}", paths->record.string(), reason));
    }
    return PasswordRecordBackup{paths->record, std::move(*bytes)};
}

std::expected<void, ServiceError> restore_password_record(const PasswordRecordBackup& backup) {
    if (!backup.bytes) return remove_file_if_present(backup.record);
    return storage::write_file_atomically(backup.record, bytes_of(*backup.bytes), kPasswordSubject);
}

// Stores, removes or keeps the Home's saved password as its record asks.
std::expected<void, ServiceError> apply_password_decision(const std::filesystem::path& app_dir,
                                                          const std::filesystem::path& profile, const SavedHome& home) {
    const auto action = password_store_action(home);
    // Returning before the store is called leaves the record on disk as it is; calling it without
    // a password would remove the record.
    if (std::holds_alternative<KeepStoredPassword>(action)) return {};
    std::optional<config::SecretText> password;
    // For the remaining decision the password stays empty, which makes the same removing call as
    // remove_home does with nullopt.
    if (const auto* store = std::get_if<StorePassword>(&action)) password.emplace(store->text);
    if (auto stored = storage::store_home_access_password(app_dir, profile, password); !stored) {
        return std::unexpected(storage::flatten_service_error(stored.error()));
    }
    return {};
}

}  // namespace

std::string to_string(const CatalogOpenError& error) {
    auto text = errors::to_string(error.error);
    const auto file = error.file.string();
    if (text.find(file) == std::string::npos) text += fmt::format(" (saved connections {})", file);
    return text;
}

// Each Home has to land in all four containers, since later operations report a missing one as an
// inconsistent index. The id and key are copied into the indexes before the record is moved.
ConnectionCatalog build_connection_catalog(const CatalogPaths& paths, const std::filesystem::path& app_dir,
                                           LoadedHomes loaded) {
    ConnectionCatalog catalog;
    catalog.connections_dir = paths.connections_dir;
    catalog.catalog_file = paths.catalog_file;
    catalog.app_dir = app_dir;
    catalog.render_order.reserve(kMaxSavedHomes);
    for (auto& home : loaded.homes) {
        auto key = key_of(home);
        catalog.id_index.emplace(home.id, key);
        catalog.name_index.emplace(key.first, home.id);
        catalog.render_order.push_back(key);
        catalog.entries.emplace(std::move(key), std::move(home));
    }
    // The Homes may arrive in any order, but find_render_key and save_home search this list by
    // bisection.
    std::sort(catalog.render_order.begin(), catalog.render_order.end());
    catalog.selected_id = std::move(loaded.selected_id);
    return catalog;
}

std::expected<ConnectionCatalog, CatalogOpenError> open_connection_catalog(const std::filesystem::path& config_path,
                                                                           const config::AppConfig& current,
                                                                           const std::filesystem::path& app_dir) {
    const auto paths = connection_catalog_path(config_path);
    if (!paths) return std::unexpected(CatalogOpenError{paths.error(), config_path});
    const auto failed = [&](ServiceError error) {
        return std::unexpected(CatalogOpenError{std::move(error), paths->catalog_file});
    };
    // A failed read ends here, while an absent catalog gives an empty optional and goes on.
    // Treating the failure as absence could start a migration over an existing catalog.
    const auto stored = read_connection_catalog(paths->catalog_file);
    if (!stored) return failed(stored.error());
    // Starts as a success without Homes, which stands when there is neither a catalog nor anything
    // to migrate.
    std::expected<LoadedHomes, ServiceError> loaded = LoadedHomes{};
    if (*stored) {
        loaded = load_saved_homes(*paths, app_dir, **stored);
    } else if (current.mode == config::VpnMode::client && current.gateway_identity) {
        loaded = migrate_configuration_to_catalog(*paths, current);
    }
    if (!loaded) return failed(std::move(loaded.error()));
    return build_connection_catalog(*paths, app_dir, std::move(*loaded));
}

// The pointer leads into the entries map and is null for an unknown id. Saving or removing a Home
// replaces that map, so do not keep the pointer across such a call.
const SavedHome* connections_entry_by_id(const ConnectionCatalog& catalog, std::string_view id) {
    const auto key = catalog.id_index.find(id);
    if (key == catalog.id_index.end()) return nullptr;
    const auto entry = catalog.entries.find(key->second);
    return entry == catalog.entries.end() ? nullptr : &entry->second;
}

const SavedHome* connections_find_profile(const ConnectionCatalog& catalog) {
    return catalog.selected_id ? connections_entry_by_id(catalog, *catalog.selected_id) : nullptr;
}

std::expected<void, ServiceError> open_home_settings(ConnectionCatalog& catalog, std::string_view id) {
    // Looked up before the old form is released, so an unknown id leaves an open dialog as it was.
    const auto* home = connections_entry_by_id(catalog, id);
    if (home == nullptr) return home_missing();
    catalog.settings_form.reset();  // a secret typed in an older form is zeroed
    catalog.settings_form.emplace(new_home_settings_edit(*home));
    return {};
}

void request_home_removal(ConnectionCatalog& catalog, std::string_view id) {
    catalog.pending_removal.reset();
    if (const auto* home = connections_entry_by_id(catalog, id)) catalog.pending_removal = *home;
}

// The position must be the lower bound of the key in this same list; any other place breaks the
// order that find_render_key depends on.
void insert_render_key(std::vector<RenderKey>& render_order, std::size_t position, RenderKey key) {
    render_order.insert(render_order.begin() + static_cast<std::ptrdiff_t>(position), std::move(key));
}

void apply_home_to_form(const SavedHome& home, config::ConfigForm& form) {
    form.mode = config::VpnMode::client;
    form.gateway_identity = home.host_identity;
    form.mtu = std::to_string(home.mtu);
    form.home_access_password.reset();  // SecretText wipes the previous text
    const auto* saved = std::get_if<PasswordSaved>(&home.access_password);
    if (has_password_access(home) && saved) form.home_access_password = saved->text;
    form.home_client = home.home_client;
    if (form.home_client) {
        // Access follows what the form now holds, not the record. A Home set to password access
        // whose password is not saved reaches the form as paired.
        form.home_client->access =
            form.home_access_password ? home::HomeClientAccess::password : home::HomeClientAccess::paired;
    }
}

void clear_home_from_form(config::ConfigForm& form) {
    form.gateway_identity.clear();
    form.home_client.reset();
}

SavedHome approved_home_record(std::string_view name, std::string_view host_identity,
                               const std::optional<config::SecretText>& access_password) {
    SavedHome home{config::new_connection_id(), std::string(name), std::string(host_identity), PasswordNotSaved{}, 1500,
                   home::HomeClientProfile{}};
    home.home_client->requested_mode = home::HomeConnectionMode::home_only;
    home.home_client->dns_preferences = {.home_only_strict = true, .home_internet_strict = true};
    home.home_client->access = home::HomeClientAccess::paired;
    home.home_client->sharing_visibility = home::SharingVisibility::visible;
    if (access_password) {
        // The password and the access kind are set together, because apply_home_to_form passes a
        // password on only when both are present.
        home.access_password = PasswordSaved{*access_password};
        home.home_client->access = home::HomeClientAccess::password;
    }
    return home;
}

std::expected<void, ServiceError> select_home(ConnectionCatalog& catalog, std::string_view id, config::ConfigForm& form,
                                              const std::filesystem::path& config_path) {
    if (auto valid = config::validate_connection_id(id); !valid) return valid;
    if (!catalog.id_index.contains(id)) return home_missing();
    const std::string selected(id);
    // If this write fails, neither the model nor the form has changed yet.
    if (auto written = write_connection_catalog(catalog.paths(), stored_catalog_of(catalog.entries, selected));
        !written) {
        return written;
    }
    catalog.selected_id = selected;
    catalog.expanded_home_id = selected;
    // The id was found in the index above, so the other branch runs only if the entries map
    // disagrees with that index.
    if (const auto* home = connections_find_profile(catalog)) {
        apply_home_to_form(*home, form);
    } else {
        clear_home_from_form(form);
    }
    auto config = config::app_config_from_form(form);
    if (!config) return std::unexpected(std::move(config.error()));
    return config::save_app_config(*config, config_path);
}

// Runs in stages: checks, backups, then the writes in the order password, profile, catalog, and
// finally the swap of the model, which has no step that returns an error.
std::expected<void, ServiceError> save_home(ConnectionCatalog& catalog, const SavedHome& record,
                                            const config::AppConfig& app_config) {
    if (auto valid = validate_connection_profile(record); !valid) return valid;
    std::optional<SavedHome> previous;
    std::optional<std::size_t> previous_position;
    if (const auto* existing = connections_entry_by_id(catalog, record.id)) {
        previous = *existing;
        previous_position = find_render_key(catalog.render_order, key_of(*existing));
        // Noticed before any file is written, so an inconsistent index cannot end in half a save.
        if (!previous_position) return state_error("Home render index is inconsistent");
    } else if (catalog.entries.size() >= kMaxSavedHomes) {
        return config_error(fmt::format("at most {} homes can be saved", kMaxSavedHomes));
    }
    auto key = key_of(record);
    // The match may be this Home itself, which may keep its name; the same name key under another
    // id is refused.
    if (const auto named = catalog.name_index.find(key.first);
        named != catalog.name_index.end() && named->second != record.id) {
        return config_error("home names must be unique");
    }
    if (auto created = create_connection_directory(catalog.connections_dir); !created) return created;
    const auto profile = connection_profile_path(catalog.connections_dir, record.id);
    if (!profile) return std::unexpected(profile.error());
    // Stays empty for a new Home, and an undo then deletes the profile file instead of rewriting
    // it.
    std::optional<std::string> profile_backup;
    if (previous) {
        auto bytes = config::read_saved_home_configuration(*profile);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        profile_backup = std::move(*bytes);
    }
    // The record's bytes, not its decision, are what an undo puts back: a
    // record that failed to read must survive a failed save unchanged.
    const auto password_backup = back_up_password_record(catalog.app_dir, *profile);
    if (!password_backup) return std::unexpected(password_backup.error());
    if (auto stored = apply_password_decision(catalog.app_dir, *profile, record); !stored) return stored;

    auto entries = catalog.entries;
    auto id_index = catalog.id_index;
    auto name_index = catalog.name_index;
    // Emplace does not overwrite, so without these erasures an edit under the same name would keep
    // the old record and a rename would leave the old name taken.
    if (previous) {
        entries.erase(key_of(*previous));
        id_index.erase(previous->id);
        name_index.erase(config::home_name_key(previous->name));
    }
    entries.emplace(key, record);
    id_index.insert_or_assign(record.id, key);
    name_index.emplace(key.first, record.id);
    // Already names this Home as selected; the model takes over that selection only after the
    // write.
    const auto stored_catalog = stored_catalog_of(entries, record.id);

    auto profile_config = app_config;
    profile_config.home_client = record.home_client;
    auto written = config::save_app_config(profile_config, *profile);
    if (written) written = write_connection_catalog(catalog.paths(), stored_catalog);
    if (!written) {
        const auto restored_file =
            profile_backup ? storage::write_file_atomically(*profile, bytes_of(*profile_backup), kProfileSubject)
                           : remove_file_if_present(*profile);
        // Both restores are tried before either result is looked at, so a profile that cannot be
        // restored does not stop the password from being put back.
        const auto restored_password = restore_password_record(*password_backup);
        if (!restored_file) return restore_failed_error(written.error(), restored_file.error());
        if (!restored_password) return restore_failed_error(written.error(), restored_password.error());
        return written;
    }

    catalog.entries = std::move(entries);
    catalog.id_index = std::move(id_index);
    catalog.name_index = std::move(name_index);
    // The old key leaves before the new position is searched. Renaming b to d in [a, b, c] first
    // gives [a, c], then position 2 and [a, c, d]; searching earlier would give 3.
    if (previous_position) {
        catalog.render_order.erase(catalog.render_order.begin() + static_cast<std::ptrdiff_t>(*previous_position));
    }
    const auto position =
        std::lower_bound(catalog.render_order.begin(), catalog.render_order.end(), key) - catalog.render_order.begin();
    insert_render_key(catalog.render_order, static_cast<std::size_t>(position), std::move(key));
    catalog.selected_id = record.id;
    return {};
}

// Only the password record needs a backup here, because the profile file is not touched until the
// catalog has been written without the Home.
std::expected<void, ServiceError> remove_home(ConnectionCatalog& catalog, std::string_view id) {
    if (auto valid = config::validate_connection_id(id); !valid) return valid;
    const auto indexed = catalog.id_index.find(id);
    if (indexed == catalog.id_index.end()) return home_missing();
    const auto key = indexed->second;
    const auto position = find_render_key(catalog.render_order, key);
    if (!position) return state_error("Home render index is inconsistent");
    auto entries = catalog.entries;
    const auto entry = entries.find(key);
    if (entry == entries.end()) return state_error("VPN connection index is inconsistent");
    // Taken out of the copied map, not the model; the id and name are still needed after the entry
    // is gone.
    const SavedHome removed = std::move(entry->second);
    entries.erase(entry);
    auto id_index = catalog.id_index;
    auto name_index = catalog.name_index;
    id_index.erase(removed.id);
    name_index.erase(config::home_name_key(removed.name));

    // With a, b and c saved and b selected, removing c keeps b, while removing b selects a, the
    // first in key order. Removing the last Home leaves no selection, and no selection stays none.
    std::optional<std::string> selection;
    if (catalog.selected_id && *catalog.selected_id != removed.id) {
        selection = catalog.selected_id;
    } else if (catalog.selected_id && !entries.empty()) {
        selection = entries.begin()->second.id;
    }
    const auto stored_catalog = stored_catalog_of(entries, selection);

    const auto profile = connection_profile_path(catalog.connections_dir, removed.id);
    if (!profile) return std::unexpected(profile.error());
    // Kept byte for byte: the record is put back as it was if the catalog
    // cannot be written, also when it could not be read.
    const auto password_backup = back_up_password_record(catalog.app_dir, *profile);
    if (!password_backup) return std::unexpected(password_backup.error());
    if (auto forgotten = storage::store_home_access_password(catalog.app_dir, *profile, std::nullopt); !forgotten) {
        return std::unexpected(storage::flatten_service_error(forgotten.error()));
    }
    if (auto written = write_connection_catalog(catalog.paths(), stored_catalog); !written) {
        if (auto restored = restore_password_record(*password_backup); !restored) {
            return restore_failed_error(written.error(), restored.error());
        }
        return written;
    }

    catalog.entries = std::move(entries);
    catalog.id_index = std::move(id_index);
    catalog.name_index = std::move(name_index);
    catalog.render_order.erase(catalog.render_order.begin() + static_cast<std::ptrdiff_t>(*position));
    catalog.selected_id = std::move(selection);
    if (catalog.expanded_home_id == removed.id) catalog.expanded_home_id.reset();

    // Catalog and model have already dropped the Home here. If the legacy file cannot be removed,
    // the profile file stays on disk too.
    if (auto legacy = storage::remove_legacy_password_file(*profile); !legacy) return legacy;
    return remove_file_if_present(*profile);
}

}  // namespace korvane::mesh_vpn::ui::connections
