// The quick Home selector of the Connect tab: one row per saved Home in the
// catalog's order, the current Home marked, a click on another row selecting
// it, and under the current Home a disclosure with its everyday settings
// (connection mode, strict Home DNS) and the "Home settings" and "Remove
// home" buttons; "Add home" below the list, or an empty-state card without
// Homes. The view changes only which row is expanded; everything else it
// returns as one `HomeAction` per frame for the control layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "mesh_vpn/ui/connections/connection_catalog.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/widgets/window_actions.hpp"

namespace korvane::mesh_vpn::ui::connections {

namespace quick_select_texts {
inline constexpr std::string_view kAddHome = "Add home";
inline constexpr std::string_view kEmpty = "Your home, wherever you are";
inline constexpr std::string_view kHomeSettings = "Home settings";
inline constexpr std::string_view kRemoveHome = "Remove home";
inline constexpr std::string_view kNoLongerSupported =
    "This pairing is no longer supported. Remove this Home and pair it again.";
}  // namespace quick_select_texts

inline constexpr float kRowGap = 10;
inline constexpr float kInlineControlsHeight = 256;
inline constexpr float kUnsupportedControlsHeight = 132;
inline constexpr float kDisclosureSeconds = 0.22F;

// Row height max(line + 32, 60) and pitch (height + 10) for the body
// text's line height.
struct HomeRowMetrics {
    float row_height = 0;
    float pitch = 0;
};
HomeRowMetrics home_row_metrics(float line_height);

// 1 − (1 − progress)³.
float eased_disclosure(float raw);

// The disclosure's full height: 256 for a Home with a connection mode, 132
// for one without (its text only).
float inline_controls_height(const SavedHome& home);

// Where the disclosure sits: the row it opens under and the extra height
// it adds below that row now.
struct Disclosure {
    std::size_t row = 0;
    float extra = 0;
};

// The top of row `index`, from the list's top.
float home_row_top(std::size_t index, float pitch, const std::optional<Disclosure>& disclosure);

// The first and last row (inclusive) that a clip range [clip_top,
// clip_bottom) from the list's top can show, from the pitch and the
// disclosure; none when the range misses the list.
struct VisibleRows {
    std::size_t first = 0;
    std::size_t last = 0;
    friend bool operator==(const VisibleRows&, const VisibleRows&) = default;
};
std::optional<VisibleRows> visible_home_rows(std::size_t count, float pitch,
                                             const std::optional<Disclosure>& disclosure, float clip_top,
                                             float clip_bottom);

// Moves the boolean animation `id` toward `target` by `elapsed` seconds
// over `duration` (0 jumps), keeping its value in `values`; the raw
// progress 0 to 1.
float animate_bool(std::map<std::string, float, std::less<>>& values, const std::string& id, bool target,
                   float duration, float elapsed);

// The per-frame arguments: whether the list takes input (the window is
// idle), whether it may animate, and how to ask for the next frame while
// the disclosure moves.
struct QuickSelectFrame {
    bool enabled = true;
    bool animate = true;
    std::function<void(std::chrono::milliseconds delay)> repaint_after;
};

// Draws the selector at the cursor, the full available width. Actions in a
// frame: a row click, then the inline controls, then "Add home"; a later
// one replaces an earlier one.
std::optional<window::HomeAction> quick_select_view(widgets::WidgetRegistry& widgets, ConnectionCatalog& catalog,
                                                    const theme::Palette& palette, const QuickSelectFrame& frame);

}  // namespace korvane::mesh_vpn::ui::connections
