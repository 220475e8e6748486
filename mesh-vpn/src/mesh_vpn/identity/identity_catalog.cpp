#include "mesh_vpn/identity/identity_catalog.hpp"

#include <algorithm>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/file_reading.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "platform/records/document.hpp"

namespace korvane::mesh_vpn::identity {
namespace {

using errors::config_error;
using errors::ServiceError;

std::unexpected<ServiceError> io_error(const std::error_code& error) {
    return std::unexpected(ServiceError{ServiceError::Io{errors::IoError{error, {}}}});
}

std::unexpected<ServiceError> identity_error(const std::filesystem::path& path, std::string message) {
    return std::unexpected(ServiceError{ServiceError::Identity{path.string(), std::move(message)}});
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::vector<std::string> components(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::vector<std::string> parts;
    if (!text.empty() && text.front() == '/') {
        parts.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string part = text.substr(start, end - start);
        // A leading "." of a relative path is kept; inner ones name nothing.
        if (!part.empty() && (part != "." || (parts.empty() && start == 0))) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

std::string default_entry_name(const std::vector<config::SavedIdentity>& identities) {
    const auto taken = [&](std::string_view candidate) {
        return std::any_of(identities.begin(), identities.end(),
                           [&](const auto& entry) { return equals_ignoring_ascii_case(entry.name, candidate); });
    };
    std::string name = "Default identity";
    for (int n = 2; taken(name); ++n) {
        name = "Default identity " + std::to_string(n);
    }
    return name;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

std::expected<std::filesystem::path, ServiceError> default_identity_path() {
    const auto folder = config::config_app_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / kIdentityFolder / "default.key";
}

std::expected<std::filesystem::path, ServiceError> allocate_identity_file() {
    const auto first = default_identity_path();
    if (!first) return std::unexpected(first.error());
    const auto folder = first->parent_path();
    for (int n = 1; n <= 1000; ++n) {
        const auto path = n == 1 ? *first : folder / ("default-" + std::to_string(n) + ".key");
        // A dangling link counts as taken: writing the key would follow it.
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (status.type() == std::filesystem::file_type::not_found) return path;
    }
    return identity_error(folder, "cannot allocate a unique identity file");
}

std::expected<void, ServiceError> validate_identity_name(std::string_view name) {
    const std::string_view trimmed = text::trim_white_space(name);
    const auto count = text::scalar_count(trimmed);
    if (!count || *count < 1 || *count > 48 || !text::is_printable(trimmed)) {
        return config_error("identity name must be 1-48 printable characters");
    }
    return {};
}

std::expected<void, ServiceError> validate_identity_catalog(const std::vector<config::SavedIdentity>& identities) {
    if (identities.empty() || identities.size() > kMaxCatalogIdentities) {
        return config_error("identity catalog must contain one to " + std::to_string(kMaxCatalogIdentities) +
                            " identities");
    }
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> paths;
    for (const auto& entry : identities) {
        if (auto valid = validate_identity_name(entry.name); !valid) {
            return valid;
        }
        if (entry.path.empty()) {
            return config_error("identity path is empty");
        }
        const std::string folded = text::unicode_lower(text::trim_white_space(entry.name)).value_or(entry.name);
        if (std::find(names.begin(), names.end(), folded) != names.end()) {
            return config_error("duplicate identity name: " + entry.name);
        }
        names.push_back(folded);
        auto parts = components(entry.path);
        if (std::find(paths.begin(), paths.end(), parts) != paths.end()) {
            return config_error("duplicate identity path: " + entry.path.string());
        }
        paths.push_back(std::move(parts));
    }
    return {};
}

std::expected<std::vector<config::SavedIdentity>, ServiceError> load_identity_catalog(
    const std::filesystem::path& default_identity) {
    const auto folder = config::config_app_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto path = *folder / kIdentityCatalogFile;
    std::vector<config::SavedIdentity> identities;
    const auto text = storage::read_file_bounded(path, platform::records::kMaxDocumentBytes);
    if (!text) {
        return config_error("cannot read identity catalog " + path.string() + ": " + errors::to_string(text.error()));
    }
    if (*text && (*text)->size() > platform::records::kMaxDocumentBytes) {
        return config_error("cannot read identity catalog " + path.string() + ": the file is larger than " +
                            std::to_string(platform::records::kMaxDocumentBytes) + " bytes");
    }
    if (*text) {
        if (!text::scalar_count(**text)) {
            return config_error("cannot read identity catalog " + path.string() +
                                ": stream did not contain valid UTF-8");
        }
        auto catalog = platform::records::read_record_document<config::IdentityCatalog>(**text);
        if (!catalog) {
            return config_error("cannot parse identity catalog " + path.string() + ": " + catalog.error().text());
        }
        identities = std::move(catalog->identities);
    }
    const bool listed = std::any_of(identities.begin(), identities.end(),
                                    [&](const auto& entry) { return same_path(entry.path, default_identity); });
    if (!listed) {
        identities.insert(identities.begin(), config::SavedIdentity{default_entry_name(identities), default_identity});
    }
    if (auto valid = validate_identity_catalog(identities); !valid) {
        return std::unexpected(valid.error());
    }
    return identities;
}

std::expected<void, ServiceError> save_identity_catalog(const std::vector<config::SavedIdentity>& identities) {
    if (auto valid = validate_identity_catalog(identities); !valid) {
        return valid;
    }
    const auto folder = config::config_app_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
        return io_error(error);
    }
    const auto text = platform::records::write_record_document(config::IdentityCatalog{identities});
    if (!text) {
        return config_error("cannot encode identity catalog: " + text.error().message);
    }
    return storage::write_file_atomically(*folder / kIdentityCatalogFile,
                                          {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
                                          "identity catalog");
}

std::expected<NamedIdentity, ServiceError> create_named_identity(std::string_view name) {
    return create_named_identity(name, [] { return relay::crypto::IdentityKey::generate(); });
}

std::expected<NamedIdentity, ServiceError> create_named_identity(
    std::string_view name, const std::function<relay::crypto::IdentityKey()>& generate) {
    if (auto valid = validate_identity_name(name); !valid) {
        return std::unexpected(valid.error());
    }
    const std::string trimmed(text::trim_white_space(name));
    const auto folder = config::config_app_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto identities = *folder / kIdentityFolder;
    std::error_code error;
    std::filesystem::create_directories(identities, error);
    if (error) {
        return io_error(error);
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const relay::crypto::IdentityKey identity = generate();
        const std::string text = identity.text();
        const auto path = identities / ("identity-" + text.substr(0, 12) + ".key");
        const auto written = write_identity_file(path, identity);
        if (written) {
            return NamedIdentity{trimmed, path, text};
        }
        if (written.error().code != std::errc::file_exists) {
            return identity_error(path, errors::to_string(written.error()));
        }
    }
    return identity_error(identities, "cannot allocate a unique identity file");
}

}  // namespace korvane::mesh_vpn::identity
