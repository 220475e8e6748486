// The Home settings dialog ("edit-home") and the removal confirmation
// ("remove-home") of the saved connections, with the controls they share
// with the Home list: the connection mode selector with its explanation,
// the strict Home DNS option, the modal heading. The dialog edits a working
// copy of one saved Home and reports an outcome; saving and removing are the
// control layer's (which writes the catalog, the profile and the password
// store).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/config/saved_home_checks.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::connections {

inline constexpr const char* kHomeSettingsModal = "edit-home";

namespace settings_texts {
inline constexpr std::string_view kTitle = "Home settings";
inline constexpr std::string_view kSubtitle = "Choose how this device uses the selected Home.";
inline constexpr std::string_view kNameLabel = "Home name";
inline constexpr std::string_view kModeLabel = "Connection mode";
inline constexpr std::string_view kStrictLabel = "Strict home DNS";
inline constexpr std::string_view kShowDevice = "Show device settings";
inline constexpr std::string_view kHideDevice = "Hide device settings";
inline constexpr std::string_view kMtuLabel = "MTU · 1280–1500";
inline constexpr std::string_view kMtuInvalid = "MTU must be 1280–1500";
inline constexpr std::string_view kNamesUnique = "Home names must be unique";
inline constexpr std::string_view kRemoveHome = "Remove home";
inline constexpr std::string_view kRemoveTitle = "Remove this Home?";
inline constexpr std::string_view kRemoveText = "This removes the saved connection and its settings from this device.";
}  // namespace settings_texts

inline constexpr std::size_t kHomeNameCharacters = 48;
inline constexpr std::size_t kMtuCharacters = 4;

// The explanation under the strict Home DNS check box for a flag and mode.
std::string_view strict_dns_explanation(bool strict, home::HomeConnectionMode mode);

// The flag the strict Home DNS option shows for the mode: the home-only
// flag for home only, the home-internet flag otherwise.
bool& strict_dns_flag(home::HomeClientProfile& client);

// The state of an open Home settings dialog: the working copy of the Home,
// the MTU as typed, a replacement access password as typed (zeroed when
// replaced or dropped), the last save error and whether the MTU field shows.
struct HomeSettingsForm {
    HomeSettingsForm() = default;
    // A copy types into a zeroing buffer of its own.
    HomeSettingsForm(const HomeSettingsForm& other);
    HomeSettingsForm& operator=(const HomeSettingsForm& other);
    HomeSettingsForm(HomeSettingsForm&&) noexcept = default;
    HomeSettingsForm& operator=(HomeSettingsForm&&) noexcept = default;
    ~HomeSettingsForm() = default;

    SavedHome home;
    std::string mtu_text;
    widgets::SecretText new_password;
    std::string error;
    bool show_device_settings = false;
};

// A fresh form for `home`: the MTU's decimal digits, nothing typed.
HomeSettingsForm new_home_settings_edit(const SavedHome& home);

// The MTU text as an unsigned 16-bit decimal number with at most one
// leading "+"; none for an empty text, a lone sign, any other character or
// a value above 65535.
std::optional<std::uint16_t> parse_mtu_text(std::string_view text);

// Removes every character that is not an ASCII digit.
void keep_ascii_digits(std::string& text);

// The save checks, in order, on a copy of the form's record: the new
// password's rule (an accepted one becomes the saved password and turns on
// password access), the name trimmed, the MTU parsed, the saved-profile
// checks (as "configuration error: ..."), then the name unique among
// `names` (other Homes, letter case aside). The validated record, or the
// message the dialog shows.
std::expected<SavedHome, std::string> check_home_settings(const HomeSettingsForm& form,
                                                          const config::SavedHomeNames& names);

// The dialog's outcome this frame.
struct SettingsOpen {};
struct SettingsSaved {
    SavedHome home;
};
struct SettingsRemove {
    SavedHome home;
};
struct SettingsCancelled {};
using HomeSettingsOutcome = std::variant<SettingsOpen, SettingsSaved, SettingsRemove, SettingsCancelled>;

// Draws the "edit-home" modal for `form`. "Save" runs the checks: a failure
// replaces the form's error and keeps the dialog open. A click on the
// backdrop or Escape cancels; the window's close without an outcome counts
// as cancel too.
HomeSettingsOutcome show_home_settings_window(widgets::WidgetRegistry& widgets, HomeSettingsForm& form,
                                              const theme::Palette& palette, const config::SavedHomeNames& names);

// The removal confirmation's outcome this frame.
enum class RemovalOutcome : std::uint8_t { Open, Remove, Cancel };

// Draws the "remove-home" modal for `home`.
RemovalOutcome show_remove_home_confirmation(widgets::WidgetRegistry& widgets, const SavedHome& home,
                                             const theme::Palette& palette);

// Shared controls, drawn at the cursor at the full available width.
// A title in SemiBold 16 and a wrapped muted subtitle.
void modal_heading(widgets::WidgetRegistry& widgets, const theme::Palette& palette, std::string_view title,
                   std::string_view subtitle);
// The two mode options and, below them, the mode's explanation; true when
// the mode changed.
bool connection_mode_selector(widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                              home::HomeConnectionMode& mode);
// The check box bound to the mode's strict flag and its explanation; true
// when the flag changed.
bool strict_home_dns_option(widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                            home::HomeClientProfile& client);
// Space of `height` points in place of the item spacing.
void vertical_space(float height);

}  // namespace korvane::mesh_vpn::ui::connections
