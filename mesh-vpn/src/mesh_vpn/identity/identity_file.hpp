// The device identity file: the 32-byte Ed25519 secret seed that names this
// device on the relay network, read on every use and created once, on first
// use, safely against several processes starting at the same time. Used by
// --print-identity, the identity catalog, the VPN service's relay client,
// the Home probe, pairing and the window's views.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::identity {

using IdentityKeyPair = relay::crypto::IdentityKey;

inline constexpr std::size_t kIdentityFileBytes = 32;

// Reads an existing identity file; never creates one. The file must be a
// regular file (not reached through a symbolic link) owned by this user,
// with no group or other permission bits.
std::expected<IdentityKeyPair, errors::ServiceError> read_identity_file(const std::filesystem::path& path);

// Reads the identity file, creating it first when it does not exist. When
// another process creates it at the same moment, both end up with the
// winner's identity.
std::expected<IdentityKeyPair, errors::ServiceError> load_or_create_identity(const std::filesystem::path& path);

// Creates the missing parent folders and a fresh identity file.
std::expected<IdentityKeyPair, errors::IoError> create_identity_file(const std::filesystem::path& path);

// Publishes `identity` at `path`, which must not exist yet: the seed goes to
// a private synced pending file beside it, which is then linked to the final
// name, so the name only ever shows a complete file. Fails with "file
// exists" when the name is taken.
std::expected<void, errors::IoError> write_identity_file(const std::filesystem::path& path,
                                                         const IdentityKeyPair& identity);

// The 43-character public identity text of an existing identity file.
std::expected<std::string, errors::ServiceError> read_identity_public_key_text(const std::filesystem::path& path);

// Texts of 23 characters or more as their first 14 characters, "…" and
// their last 8; shorter texts unchanged.
std::string shorten_display_text(std::string_view text);

}  // namespace korvane::mesh_vpn::identity
