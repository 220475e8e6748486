// The Settings tab's identities card: this device's public identity with a
// copy button, the saved identities to choose from, and the form that
// creates a new one; and how the window carries out what the card asks for.
// A chosen identity changes the window's configuration in memory only; the
// next VPN run started from the window uses it.
#pragma once

#include "mesh_vpn/ui/widgets/window_actions.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"
#include "mesh_vpn/ui/window/identities_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::mesh_vpn::ui::identities {

inline constexpr std::string_view kIdentityNameTakenText = "An identity with that name already exists.";
inline constexpr const char* kSavedIdentitiesArea = "saved-identities";
inline constexpr float kSavedIdentitiesMaxHeight = 210;
inline constexpr float kIdentityRowHeight = 58;
inline constexpr float kIdentityRowGap = 6;
// Below this width the card's heading and its "+ New" button are stacked.
inline constexpr float kTwoColumnHeaderWidth = 420;
inline constexpr std::chrono::seconds kCopiedTime{2};

// The text unchanged when it is at most 26 bytes long; otherwise its first
// 14 bytes, "…" and its last 8. Identity texts are ASCII, so bytes and
// characters agree.
std::string shorten_identity_text(std::string_view text);

// Whether a header `available` points wide stacks the "+ New" row under
// the heading.
inline bool identity_header_stacked(float available) {
    return available < kTwoColumnHeaderWidth;
}

// What the card reads each frame besides its own state.
struct IdentityCardInputs {
    // This device's current public identity; empty while it has none.
    std::string_view key_text;
    // The configuration's identity file.
    std::string_view identity_path;
    // No VPN run, pairing task or camera scan, and no approved Home waiting:
    // only then do the list and the form take input.
    bool changes_allowed = false;
    platform::runtime::Instant now{};
    // A repaint after a delay, so "Copied" turns back without input.
    std::function<void(std::chrono::milliseconds)> repaint_after;
};

// Draws the card's content (inside a card block) and returns what the user
// asked for this frame, at most one thing.
std::optional<window::IdentityChoice> draw_identities_card(window::WidgetRegistry& widgets,
                                                           window::IdentitiesView& view, const theme::Palette& palette,
                                                           const IdentityCardInputs& inputs);

// Carries out the card's request: Create refuses a name another entry has
// (ASCII case ignored), creates the key file, makes it current, lists it
// and saves the catalog; Select makes that key file current and reads its
// public identity (empty when it cannot be read). Failures go to `notice`.
void handle_identity_action(window::DesktopApp& app, const window::IdentityChoice& action);

// The identity the card shows: the status hub's when the running service
// has published one, else the one read from the key file.
std::string_view shown_identity_text(const window::DesktopApp& app);

}  // namespace korvane::mesh_vpn::ui::identities
