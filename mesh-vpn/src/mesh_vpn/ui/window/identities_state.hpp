// The identities card's state in `DesktopApp`: the saved identities as the
// card lists them (catalog order, each with its public identity once its
// key file exists), the new-identity form, and until when the copy button
// reads "Copied".
#pragma once

#include "mesh_vpn/config/stored_records.hpp"
#include "platform/runtime/clock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::ui::window {

struct IdentityEntry {
    std::string name;
    std::filesystem::path key_path;
    // Absent while the key file does not exist yet.
    std::optional<std::string> key_text;
};

struct IdentitiesView {
    std::vector<IdentityEntry> entries;
    std::string new_name;
    bool form_open = false;
    std::optional<platform::runtime::Instant> copied_until;
};

// The catalog's entries as rows, each with its key file's public identity
// when it can be read.
IdentitiesView identities_view_of(const std::vector<config::SavedIdentity>& catalog);

// The rows as catalog entries (name and path), in row order.
std::vector<config::SavedIdentity> identity_catalog_of(const IdentitiesView& view);

}  // namespace korvane::mesh_vpn::ui::window
