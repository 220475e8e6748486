// The window program's identity catalog: the named device identities a user
// keeps and picks from for a Home connection ("identities.toml" in the
// application folder, identity files in its "identities" folder). The default
// identity is always listed, even before its file exists.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/stored_records.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::identity {

inline constexpr std::size_t kMaxCatalogIdentities = 64;
// In the application folder: the catalog, and the folder of its identity files.
inline constexpr std::string_view kIdentityCatalogFile = "identities.toml";
inline constexpr std::string_view kIdentityFolder = "identities";

// <application folder>/identities/default.key
std::expected<std::filesystem::path, errors::ServiceError> default_identity_path();
// A name in the identities folder that no file has yet, "default.key"
// first; creates nothing.
std::expected<std::filesystem::path, errors::ServiceError> allocate_identity_file();

// The checked list; a missing catalog gives the default entry alone. Never
// writes.
std::expected<std::vector<config::SavedIdentity>, errors::ServiceError> load_identity_catalog(
    const std::filesystem::path& default_identity);

// Checks the list, then replaces the catalog file as a whole, so a crash
// never loses the identities already named.
std::expected<void, errors::ServiceError> save_identity_catalog(const std::vector<config::SavedIdentity>& identities);

struct NamedIdentity {
    std::string name;  // trimmed
    std::filesystem::path path;
    std::string public_text;
};

// A fresh identity in "identities/identity-<first 12 of its text>.key"
// (create-new, mode 0600). It is not added to the catalog here.
std::expected<NamedIdentity, errors::ServiceError> create_named_identity(std::string_view name);
// The same with the caller's source of new identities.
std::expected<NamedIdentity, errors::ServiceError> create_named_identity(
    std::string_view name, const std::function<relay::crypto::IdentityKey()>& generate);

std::expected<void, errors::ServiceError> validate_identity_catalog(
    const std::vector<config::SavedIdentity>& identities);
std::expected<void, errors::ServiceError> validate_identity_name(std::string_view name);

// Whether two paths name the same components (a doubled or trailing
// separator or an inner "." makes no difference).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvane::mesh_vpn::identity
