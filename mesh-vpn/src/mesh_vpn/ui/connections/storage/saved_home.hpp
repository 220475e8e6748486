// One saved Home of the window program as it is held in memory: the entry of
// the saved-connection catalog joined with what the window needs from its
// profile configuration, and the state of its stored access password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/home/home_records.hpp"

namespace korvane::mesh_vpn::ui::connections {

// No password is stored for the Home.
struct PasswordNotSaved {
    friend bool operator==(const PasswordNotSaved&, const PasswordNotSaved&) = default;
};
// A password is stored; its text is held here (wiped when released).
struct PasswordSaved {
    config::SecretText text;
    friend bool operator==(const PasswordSaved&, const PasswordSaved&) = default;
};
// A stored password exists but could not be read or decrypted.
struct PasswordUnreadable {
    friend bool operator==(const PasswordUnreadable&, const PasswordUnreadable&) = default;
};

using AccessPasswordState = std::variant<PasswordNotSaved, PasswordSaved, PasswordUnreadable>;

struct SavedHome {
    std::string id;
    std::string name;
    std::string host_identity;
    AccessPasswordState access_password;
    std::uint16_t mtu = 0;
    // Absent when the profile configuration has no `home_client`.
    std::optional<home::HomeClientProfile> home_client;
    friend bool operator==(const SavedHome&, const SavedHome&) = default;
};

// What saving a Home does to the password store.
struct StorePassword {
    std::string_view text;
};
struct ClearPassword {};
struct KeepStoredPassword {};
using PasswordStoreAction = std::variant<StorePassword, ClearPassword, KeepStoredPassword>;

// A saved password is written only for a Home with password access; an
// unreadable one is left as it is for such a Home (a passing read error must
// not destroy it); everything else leaves no password stored.
PasswordStoreAction password_store_action(const SavedHome& home);

bool has_password_access(const SavedHome& home);

// Owned copies of the Home's name and id, in that order, for work that
// outlives the catalog's entry.
std::pair<std::string, std::string> copy_saved_home_texts(const SavedHome& home);

}  // namespace korvane::mesh_vpn::ui::connections
