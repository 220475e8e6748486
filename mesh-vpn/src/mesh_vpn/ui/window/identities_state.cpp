/*
 * Maps saved identities to card rows and back, one for one, reading key text from disk only on the
 * way to the rows.
 */
#include "mesh_vpn/ui/window/identities_state.hpp"

#include "mesh_vpn/identity/identity_file.hpp"

namespace korvane::mesh_vpn::ui::window {

IdentitiesView identities_view_of(const std::vector<config::SavedIdentity>& catalog) {
    IdentitiesView view;
    for (const auto& saved : catalog) {
        auto text = identity::read_identity_public_key_text(saved.path);
        // A key file that yields no text still gets its row, so converting back does not lose the
        // identity.
        view.entries.push_back({saved.name, saved.path, text ? std::optional(std::move(*text)) : std::nullopt});
    }
    return view;
}

std::vector<config::SavedIdentity> identity_catalog_of(const IdentitiesView& view) {
    std::vector<config::SavedIdentity> catalog;
    catalog.reserve(view.entries.size());
    for (const auto& entry : view.entries)
        catalog.push_back({entry.name, entry.key_path});
    return catalog;
}

}  // namespace korvane::mesh_vpn::ui::window
