// What the window's views hand the control layer: the Home list's and its
// dialogs' `HomeAction`, the connection card's `CardAction`, and the access
// password prompt with the outcome of its modal. Views return at most one
// action per frame; the control layer carries it out in the same frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::window {

struct AddHome {
    friend bool operator==(const AddHome&, const AddHome&) = default;
};
struct SelectHome {
    std::string id;
    friend bool operator==(const SelectHome&, const SelectHome&) = default;
};
struct OpenHomeSettings {
    std::string id;
    friend bool operator==(const OpenHomeSettings&, const OpenHomeSettings&) = default;
};
struct RequestRemoveHome {
    std::string id;
    friend bool operator==(const RequestRemoveHome&, const RequestRemoveHome&) = default;
};
struct UpdateHome {
    connections::SavedHome home;
    friend bool operator==(const UpdateHome&, const UpdateHome&) = default;
};
struct RemoveHome {
    std::string id;
    friend bool operator==(const RemoveHome&, const RemoveHome&) = default;
};

using HomeAction = std::variant<AddHome, SelectHome, OpenHomeSettings, RequestRemoveHome, UpdateHome, RemoveHome>;

// What a card action with a Home id asks for, by its kind number.
enum class HomeCardKind : std::uint8_t {
    EnterPassword = 0,
    RequestRemoveHome = 1,
    AddHomeFor = 2,
    Connect = 3,
};

struct ConnectOrDisconnect {
    friend bool operator==(const ConnectOrDisconnect&, const ConnectOrDisconnect&) = default;
};
struct HomeCardAction {
    HomeCardKind kind = HomeCardKind::Connect;
    std::string id;
    friend bool operator==(const HomeCardAction&, const HomeCardAction&) = default;
};

using CardAction = std::variant<ConnectOrDisconnect, AddHome, HomeCardAction>;

// What the identities card asks for: use a saved identity (its key file),
// or create one with a name.
struct UseIdentity {
    std::filesystem::path key_path;
};
struct CreateIdentity {
    std::string name;
};
using IdentityChoice = std::variant<UseIdentity, CreateIdentity>;

// The open access-password prompt for one saved Home. The typed password
// lives in a field that zeroes its bytes whenever it is replaced, cleared
// or dropped.
struct PasswordPrompt {
    std::string home_id;
    std::string home_name;
    widgets::SecretText entered;
    // Why the last submission was not taken; empty when none.
    std::string error;
};

// The outcome of the prompt's modal this frame.
struct PromptStillOpen {};
struct PromptClosed {};
struct PromptSubmitted {
    std::string home_id;
    config::SecretText password;
};
using PasswordOutcome = std::variant<PromptStillOpen, PromptClosed, PromptSubmitted>;

}  // namespace korvane::mesh_vpn::ui::window
