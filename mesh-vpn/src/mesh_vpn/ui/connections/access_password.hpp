// The access password of a saved Home with password access: the prompt that
// asks for it before connecting when none is saved (a modal with a fixed id
// of its own), and the access password section of the Home settings dialog.
// What the user types lives in zeroing buffers; ImGui's copies of it are
// zeroed when the field lets go or the modal closes; nothing of it is
// logged or recorded but its length.
#pragma once

#include <string_view>

#include "mesh_vpn/ui/connections/home_settings.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/window_actions.hpp"

namespace korvane::mesh_vpn::ui::connections {

inline constexpr const char* kPasswordPromptModal = "home-access-password";

namespace password_texts {
inline constexpr std::string_view kPromptSubtitle =
    "Enter this home's access password. Korvane saves it on this computer in a file only your user account can "
    "open and connects.";
inline constexpr std::string_view kLabel = "Access password";
inline constexpr std::string_view kRefused = "This access password is too long or contains control characters.";
inline constexpr std::string_view kSubmit = "Save and connect";
inline constexpr std::string_view kNotSaved = "Not saved. Korvane asks for it when you connect, or enter it below.";
inline constexpr std::string_view kSaved =
    "Saved on this computer in a file only your user account can open. Enter a new one below to replace it.";
inline constexpr std::string_view kUnreadable =
    "The saved access password for this home couldn't be read. Enter it again.";
inline constexpr std::string_view kClear = "Clear saved password";
}  // namespace password_texts

// The section's explanation for the record's state.
std::string_view access_password_explanation(const AccessPasswordState& state);

// "Save and connect" of the prompt: the typed text leaves the field (which
// is left empty) and is checked; a refused one is zeroed and sets the error,
// an accepted one is the submitted outcome.
window::PasswordOutcome submit_password_prompt(window::PasswordPrompt& prompt);

// Draws the prompt's modal. "Cancel", a click on the backdrop or Escape
// close it; a submitted password closes it too.
window::PasswordOutcome access_password_prompt_view(widgets::WidgetRegistry& widgets, window::PasswordPrompt& prompt,
                                                    const theme::Palette& palette);

// The section drawn by the Home settings dialog for a Home with password
// access: the state's explanation, the new password field and, for a saved
// or unreadable password, "Clear saved password" (which forgets the saved
// text and empties the field; nothing is stored before "Save").
void access_password_section(widgets::WidgetRegistry& widgets, HomeSettingsForm& form, const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::connections
