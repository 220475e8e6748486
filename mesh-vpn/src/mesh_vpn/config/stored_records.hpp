// The records of the program's stored state besides the main configuration:
// the identity catalog, the saved-connection catalog, an encrypted Home
// access password, the management policy source read from "host.toml" and
// the built-in seed relay list. The readers bound only the value types; the
// users of each record add their own checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"

namespace korvane::mesh_vpn::config {

// Equality compares the path as written, through std::filesystem::path, so "keys/a" and "keys/./a"
// make two unequal records even though they lead to the same file.
struct SavedIdentity {
    std::string name;
    std::filesystem::path path;
    friend bool operator==(const SavedIdentity&, const SavedIdentity&) = default;
};

// "identities.toml": the window program's named device identities.
struct IdentityCatalog {
    // A vector keeps repeats: two entries of the same name or path are possible here, and telling
    // them apart is left to the code that uses the catalog.
    std::vector<SavedIdentity> identities;
    friend bool operator==(const IdentityCatalog&, const IdentityCatalog&) = default;
};

// Catalog entries are told apart by id; the name is a separate string that the type does not force
// to be unique.
struct StoredProfile {
    std::string id;
    std::string name;
    friend bool operator==(const StoredProfile&, const StoredProfile&) = default;
};

// "catalog.toml": the saved connections and the selected one, if any.
struct StoredCatalog {
    // Nothing in the record ties this id to an entry of `profiles`, so a document can select an id
    // that no entry has. A lookup has to cope with that as well as with no selection at all.
    std::optional<std::string> selected_profile_id;
    std::vector<StoredProfile> profiles;
    friend bool operator==(const StoredCatalog&, const StoredCatalog&) = default;
};

// One stored Home access password: Base64 nonce and sealed bytes.
struct EncryptedSecret {
    // Its range is 0 to 255. The default 0 appears only in a record made in code, because a
    // document must state the version.
    std::uint8_t version = 0;
    // Held as text and not decoded here, like the ciphertext: a string that is not Base64, or that
    // decodes to the wrong length, still fits this type and must be caught when the secret is
    // opened.
    std::string nonce;
    std::string ciphertext;
    friend bool operator==(const EncryptedSecret&, const EncryptedSecret&) = default;
};

// The part of "host.toml" that the management side reads; the rest of the
// document is ignored.
struct UpdaterPolicySource {
    // The client default stands only until the record is filled; the key is required, so a
    // document without a mode is refused and not taken as a client.
    VpnMode mode = VpnMode::client;
    // Empty when the document has no management table, which users must keep apart from a table
    // that is present with default values.
    std::optional<VpnHostManagementConfig> management;
    friend bool operator==(const UpdaterPolicySource&, const UpdaterPolicySource&) = default;
};

// Only the address is needed to form an entry. An absent name or region stays empty and is
// distinct from one written as "".
struct SeedRelay {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> region;
    friend bool operator==(const SeedRelay&, const SeedRelay&) = default;
};

struct SeedRelayConfig {
    // Named in the singular because the key must match the [[relay]] table header. Each such table
    // adds one element in document order, so the shipped list with its six tables gives six
    // elements.
    std::vector<SeedRelay> relay;
    friend bool operator==(const SeedRelayConfig&, const SeedRelayConfig&) = default;
};

}  // namespace korvane::mesh_vpn::config

namespace korvane::platform::records {

// Ties the struct's members to document keys. This and the specializations below stand in the
// namespace of the primary template, as C++ requires. The key strings are the stored format:
// renaming one makes documents written earlier unreadable, while renaming the C++ member alone
// does not.
template <>
struct RecordTraits<mesh_vpn::config::SavedIdentity> {
    using R = mesh_vpn::config::SavedIdentity;
    static constexpr std::string_view name = "SavedIdentity";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields =
        std::tuple{field("name", &R::name, Presence::required), field("path", &R::path, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::IdentityCatalog> {
    using R = mesh_vpn::config::IdentityCatalog;
    static constexpr std::string_view name = "IdentityCatalog";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{field("identities", &R::identities, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::StoredProfile> {
    using R = mesh_vpn::config::StoredProfile;
    static constexpr std::string_view name = "StoredProfile";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields =
        std::tuple{field("id", &R::id, Presence::required), field("name", &R::name, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::StoredCatalog> {
    using R = mesh_vpn::config::StoredCatalog;
    static constexpr std::string_view name = "StoredCatalog";
    // Refusing unknown keys matters most for this record: a misspelled optional
    // selected_profile_id would otherwise look just like a catalog with nothing selected.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr auto fields = std::tuple{field("selected_profile_id", &R::selected_profile_id, Presence::optional),
                                              field("profiles", &R::profiles, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::EncryptedSecret> {
    using R = mesh_vpn::config::EncryptedSecret;
    static constexpr std::string_view name = "EncryptedSecret";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    // All three are required, since a sealed password lacking its nonce or version could not be
    // opened.
    static constexpr auto fields =
        std::tuple{field("version", &R::version, Presence::required), field("nonce", &R::nonce, Presence::required),
                   field("ciphertext", &R::ciphertext, Presence::required)};
};

template <>
struct RecordTraits<mesh_vpn::config::UpdaterPolicySource> {
    using R = mesh_vpn::config::UpdaterPolicySource;
    static constexpr std::string_view name = "UpdaterPolicySource";
    // Must stay `ignore`: the same document holds the rest of the host's settings, and refusing
    // unknown keys would turn down every such file.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    static constexpr auto fields = std::tuple{field("mode", &R::mode, Presence::required),
                                              field("management", &R::management, Presence::optional)};
};

template <>
struct RecordTraits<mesh_vpn::config::SeedRelay> {
    using R = mesh_vpn::config::SeedRelay;
    static constexpr std::string_view name = "SeedRelay";
    // Extra keys in a relay table are passed over, so a misspelled "regoin" gives a relay without
    // a region and no error, while a misspelled address still fails because that key is required.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    static constexpr auto fields =
        std::tuple{field("address", &R::address, Presence::required), field("name", &R::name, Presence::optional),
                   field("region", &R::region, Presence::optional)};
};

template <>
struct RecordTraits<mesh_vpn::config::SeedRelayConfig> {
    using R = mesh_vpn::config::SeedRelayConfig;
    static constexpr std::string_view name = "SeedRelayConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Required, so a document with no [[relay]] table at all is refused at this level already.
    static constexpr auto fields = std::tuple{field("relay", &R::relay, Presence::required)};
};

}  // namespace korvane::platform::records
