/*
 * Answers what a saved Home implies for its password: whether one applies at all, and what saving
 * the Home does to the stored one.
 */
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"

namespace korvane::mesh_vpn::ui::connections {

bool has_password_access(const SavedHome& home) {
    return home.home_client && home.home_client->access == home::HomeClientAccess::password;
}

std::pair<std::string, std::string> copy_saved_home_texts(const SavedHome& home) {
    return {home.name, home.id};
}

PasswordStoreAction password_store_action(const SavedHome& home) {
    if (!has_password_access(home)) return ClearPassword{};
    // The view points into the given Home, which must outlive the returned action.
    if (const auto* saved = std::get_if<PasswordSaved>(&home.access_password)) return StorePassword{saved->text.view()};
    if (std::holds_alternative<PasswordUnreadable>(home.access_password)) return KeepStoredPassword{};
    return ClearPassword{};
}

}  // namespace korvane::mesh_vpn::ui::connections
