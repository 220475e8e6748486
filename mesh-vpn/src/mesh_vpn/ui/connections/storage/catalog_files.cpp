/*
 * Turns the saved Homes on disk into records in memory and back. Loading takes two steps:
 * read_connection_catalog yields the parsed list, or nothing for a missing file, and
 * load_saved_homes then validates it, joins each entry with its configuration file and password,
 * and rewrites the catalog if the selection had to change. Both that repair and the migration
 * write through write_connection_catalog, which validates before it touches the disk and swaps the
 * file in by rename. Nothing here takes a lock, and writers of one folder share one temporary
 * name, so their calls must not overlap.
 */
#include "mesh_vpn/ui/connections/storage/catalog_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/saved_home_checks.hpp"
#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/service/saved_connection.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/file_reading.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "platform/logging/logger.hpp"
#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace {

using errors::config_error;
using errors::IoError;
using errors::ServiceError;

constexpr std::string_view kLogTarget = "mesh_vpn::ui::connections::storage";

std::string io_text(const std::error_code& error) {
    return errors::to_string(IoError{error, {}});
}

// The number is passed in, so errno is read before the caller's FileHandle closes and may change
// it.
std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{IoError::from_errno(number)}});
}

// Closes the descriptor on every path.
class FileHandle {
public:
    // Takes a negative descriptor too, so the result of open can be wrapped before it is checked;
    // the destructor then closes nothing.
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// write may take fewer bytes than offered, so the rest is offered again: of 100 bytes with 60
// taken, the next turn starts at byte 60. On false, errno still holds the reason for the caller.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes go
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::expected<CatalogPaths, ServiceError> connection_catalog_path(const std::filesystem::path& config_path) {
    auto absolute = config_path;
    if (absolute.is_relative()) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        if (error) return config_error("cannot resolve config path: " + io_text(error));
        absolute = current / config_path;
    }
    auto folder = absolute;
    // Only the last extension is replaced: /a/net.home.toml gives /a/net.home.connections.
    folder.replace_extension("connections");
    auto catalog = folder / "catalog.toml";
    return CatalogPaths{std::move(folder), std::move(catalog)};
}

std::expected<std::filesystem::path, ServiceError> connection_profile_path(const std::filesystem::path& connections_dir,
                                                                           std::string_view id) {
    return service::saved_connection_path(connections_dir, id);
}

std::expected<config::StoredCatalog, ServiceError> parse_connection_catalog(std::string_view text,
                                                                            const std::filesystem::path& path) {
    auto catalog = platform::records::read_record_document<config::StoredCatalog>(text);
    if (!catalog) return config_error(fmt::format("cannot parse {}: {}", path.string(), catalog.error().text()));
    return std::move(*catalog);
}

std::expected<std::string, ServiceError> encode_connection_catalog(const config::StoredCatalog& catalog) {
    auto text = platform::records::write_record_document(catalog);
    if (!text) return config_error("cannot encode connection catalog: " + text.error().message);
    return std::move(*text);
}

std::expected<std::optional<config::StoredCatalog>, ServiceError> read_connection_catalog(
    const std::filesystem::path& catalog_file) {
    const auto unreadable = [&](std::string_view reason) {
        return config_error(fmt::format("cannot read connection catalog {}: {}", catalog_file.string(), reason));
    };
    const auto text = storage::read_file_bounded(catalog_file, platform::records::kMaxDocumentBytes);
    if (!text) return unreadable(errors::to_string(text.error()));
    if (!*text) return std::optional<config::StoredCatalog>{};
    if ((*text)->size() > platform::records::kMaxDocumentBytes) {
        return unreadable(fmt::format("the file is larger than {} bytes", platform::records::kMaxDocumentBytes));
    }
    // Only whether a count comes back matters; the number is dropped. Bad text is thus reported as
    // a read failure instead of reaching the parser.
    if (!text::scalar_count(**text)) return unreadable("stream did not contain valid UTF-8");
    auto catalog = parse_connection_catalog(**text, catalog_file);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return std::optional<config::StoredCatalog>(std::move(*catalog));
}

std::expected<void, ServiceError> validate_stored_catalog(const config::StoredCatalog& catalog) {
    if (catalog.profiles.size() > kMaxSavedHomes) {
        return config_error(fmt::format("connection catalog exceeds {} profiles", kMaxSavedHomes));
    }
    // The ids are views into the catalog, which outlives this set. The name keys are made during
    // the loop, so that set owns its strings.
    std::set<std::string_view> ids;
    std::set<std::string> names;
    for (const auto& profile : catalog.profiles) {
        if (auto valid = config::validate_connection_id(profile.id); !valid) return valid;
        if (auto valid = config::validate_home_name(profile.name); !valid) return valid;
        if (!ids.insert(profile.id).second) return config_error("connection catalog contains duplicate identifiers");
        // Names are compared by key, so "Cabin" and "cabin" collide, while ids must match exactly
        // to count as duplicates.
        if (!names.insert(config::home_name_key(profile.name)).second) {
            return config_error("connection catalog contains duplicate names");
        }
    }
    // Only the form of the id is checked. load_saved_homes calls this first and repairs a
    // selection that names no Home afterwards; refusing it here would turn that repair into a
    // failed load.
    if (catalog.selected_profile_id) return config::validate_connection_id(*catalog.selected_profile_id);
    return {};
}

std::expected<void, ServiceError> create_connection_directory(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return config_error(fmt::format("cannot create connection directory {}: {}", folder.string(), io_text(error)));
    }
    return {};
}

std::expected<void, ServiceError> remove_file_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return config_error(
            fmt::format("cannot remove {}: {}", path.string(), errors::to_string(IoError::from_errno(errno))));
    }
    return {};
}

std::expected<void, ServiceError> install_catalog_file(const std::filesystem::path& temporary,
                                                       const std::filesystem::path& catalog_file) {
    std::error_code error;
    // rename replaces an existing catalog in one step, so a reader finds the old file or the new
    // one. Both names must be on one file system, which holds for write_connection_catalog because
    // its temporary file lies in the same folder.
    std::filesystem::rename(temporary, catalog_file, error);
    if (error) {
        return config_error(
            fmt::format("cannot install connection catalog {}: {}", catalog_file.string(), io_text(error)));
    }
    // Without this the rename may not survive a crash and the old catalog
    // would come back, naming Homes whose files were already changed.
    if (auto synced = storage::sync_directory(catalog_file.parent_path()); !synced) {
        // The rename has already happened, so after this error the new catalog is in place
        // although the call failed.
        return std::unexpected(ServiceError{ServiceError::Io{std::move(synced.error())}});
    }
    return {};
}

std::expected<void, ServiceError> write_connection_catalog(const CatalogPaths& paths,
                                                           const config::StoredCatalog& catalog) {
    // Checked before any file is touched, so a refused list leaves the stored catalog as it was.
    if (auto valid = validate_stored_catalog(catalog); !valid) return valid;
    if (auto created = create_connection_directory(paths.connections_dir); !created) return created;
    const auto text = encode_connection_catalog(catalog);
    if (!text) return std::unexpected(text.error());
    auto temporary = paths.catalog_file;
    temporary.replace_extension("tmp");
    // A temporary file left by an interrupted write would make the exclusive open below fail each
    // time.
    if (auto removed = remove_file_if_present(temporary); !removed) return removed;
    // O_EXCL creates the file or fails, so an existing file or link under this name is not written
    // through. The mode applies from creation on, so there is no moment with wider rights.
    const FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return config_error(fmt::format("cannot write connection catalog {}: {}", temporary.string(),
                                        errors::to_string(IoError::from_errno(errno))));
    }
    // The data must be on disk before the rename; otherwise a crash could leave the catalog's name
    // on an empty or partial file. A failure here leaves the old catalog in place, and the next
    // write removes the temporary file.
    if (!write_all(file.get(), *text) || ::fsync(file.get()) != 0) return io_failure(errno);
    return install_catalog_file(temporary, paths.catalog_file);
}

std::expected<void, ServiceError> validate_connection_profile(const SavedHome& home) {
    return config::validate_connection_profile({home.id, home.name, home.host_identity, home.mtu});
}

std::expected<SavedHome, ServiceError> saved_home_from_config(const config::StoredProfile& profile,
                                                              const config::AppConfig& config,
                                                              AccessPasswordState access_password) {
    if (config.mode != config::VpnMode::client) {
        return config_error(fmt::format("saved home {} is not a VPN client configuration", profile.name));
    }
    // Must come before the record is built, which dereferences the identity.
    if (!config.gateway_identity) return config_error(fmt::format("saved home {} has no host identity", profile.name));
    SavedHome home{profile.id, profile.name,      *config.gateway_identity, std::move(access_password),
                   config.mtu, config.home_client};
    if (auto valid = validate_connection_profile(home); !valid) return std::unexpected(std::move(valid.error()));
    return home;
}

namespace {

// A failed read becomes a state and not an error, so one unreadable password does not keep the
// other Homes from loading. Without password access or a host identity the store is not asked at
// all.
AccessPasswordState read_access_password(const std::filesystem::path& app_dir, const std::filesystem::path& profile,
                                         const config::StoredProfile& entry, const config::AppConfig& config) {
    const bool password_access =
        config.home_client && config.home_client->access == home::HomeClientAccess::password && config.gateway_identity;
    if (!password_access) return PasswordNotSaved{};
    auto stored = storage::load_home_access_password(app_dir, profile);
    if (!stored) {
        KLOG_WARN(kLogTarget, "saved Home access password could not be read",
                  platform::logging::field("profile", entry.id),
                  platform::logging::field("error", storage::to_string(stored.error())));
        return PasswordUnreadable{};
    }
    if (!*stored) return PasswordNotSaved{};
    return PasswordSaved{std::move(**stored)};
}

}  // namespace

// All or nothing: one profile that cannot be loaded or is refused fails the whole load, and no
// repaired selection is written.
std::expected<LoadedHomes, ServiceError> load_saved_homes(const CatalogPaths& paths,
                                                          const std::filesystem::path& app_dir,
                                                          const config::StoredCatalog& catalog) {
    if (auto valid = validate_stored_catalog(catalog); !valid) return std::unexpected(std::move(valid.error()));
    LoadedHomes loaded;
    loaded.homes.reserve(catalog.profiles.size());
    for (const auto& profile : catalog.profiles) {
        const auto path = connection_profile_path(paths.connections_dir, profile.id);
        if (!path) return std::unexpected(path.error());
        auto config = config::load_app_config(*path);
        if (!config) return std::unexpected(std::move(config.error()));
        auto home = saved_home_from_config(profile, *config, read_access_password(app_dir, *path, profile, *config));
        if (!home) return std::unexpected(std::move(home.error()));
        loaded.homes.push_back(std::move(*home));
    }
    const auto& stored = catalog.selected_profile_id;
    const bool names_a_home = stored && std::any_of(loaded.homes.begin(), loaded.homes.end(),
                                                    [&](const SavedHome& home) { return home.id == *stored; });
    // With Homes a and c, a stored c stays, while a stored b or no selection becomes a; without
    // Homes the selection ends up empty.
    if (names_a_home) {
        loaded.selected_id = stored;
    } else if (!loaded.homes.empty()) {
        loaded.selected_id = loaded.homes.front().id;
    }
    // Equal values, also two empty ones, skip the write, so an ordinary load leaves the catalog
    // file alone.
    if (loaded.selected_id != stored) {
        auto repaired = catalog;
        repaired.selected_profile_id = loaded.selected_id;
        if (auto written = write_connection_catalog(paths, repaired); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    return loaded;
}

// The profile file is written first and the catalog last, so the new catalog does not name a file
// that is not there yet. The client check sits in saved_home_from_config, after the save, so a
// configuration of another mode is written and then removed again.
std::expected<LoadedHomes, ServiceError> migrate_configuration_to_catalog(const CatalogPaths& paths,
                                                                          const config::AppConfig& config) {
    if (auto created = create_connection_directory(paths.connections_dir); !created) {
        return std::unexpected(std::move(created.error()));
    }
    const config::StoredProfile profile{config::new_connection_id(), std::string(kMigratedHomeName)};
    const auto path = connection_profile_path(paths.connections_dir, profile.id);
    if (!path) return std::unexpected(path.error());
    if (auto saved = config::save_app_config(config, *path); !saved) return std::unexpected(std::move(saved.error()));
    // From here on a failure takes this attempt's profile file away again:
    // the next start migrates with a fresh id and would otherwise leave it
    // behind for good.
    auto failed = [&](ServiceError error) -> std::expected<LoadedHomes, ServiceError> {
        (void)remove_file_if_present(*path);
        // The cleanup's own result is dropped; the caller gets the error that stopped the
        // migration.
        return std::unexpected(std::move(error));
    };
    auto home = saved_home_from_config(profile, config, PasswordNotSaved{});
    if (!home) return failed(std::move(home.error()));
    if (auto written = write_connection_catalog(paths, {profile.id, {profile}}); !written) {
        return failed(std::move(written.error()));
    }
    LoadedHomes loaded;
    loaded.selected_id = profile.id;
    loaded.homes.push_back(std::move(*home));
    return loaded;
}

}  // namespace korvane::mesh_vpn::ui::connections
