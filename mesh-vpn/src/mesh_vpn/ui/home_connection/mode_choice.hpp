// The Home connection's mode choice: a control of two segments side by side
// with which the user decides whether the Home connection only reaches the
// devices at home ("Connect to home") or also carries all internet traffic
// ("Use home internet"). It edits one boolean setting of the connection;
// the Home settings screen draws it once per frame.
#pragma once

#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"

#include <array>
#include <string_view>

namespace korvane::mesh_vpn::ui::home_connection {

namespace texts {
inline constexpr std::string_view kHomeOnlyLabel = "Connect to home";
inline constexpr std::string_view kHomeInternetLabel = "Use home internet";
inline constexpr std::string_view kHomeOnlyDescription =
    "Reach devices at home. Other internet traffic uses this connection.";
inline constexpr std::string_view kHomeInternetDescription = "Send your internet traffic through home too.";
}  // namespace texts

inline constexpr float kSegmentHeight = 48;
inline constexpr float kSegmentSpacing = 8;
inline constexpr float kSegmentRounding = 14;
inline constexpr float kSegmentOutline = 1;
// How far a selected segment's fill is mixed toward the highlight.
inline constexpr float kSelectedMix = 0.42F;

// The label and hover description of a segment's value (false: home devices
// only, true: all traffic through home).
std::string_view mode_label(bool use_home_internet);
std::string_view mode_description(bool use_home_internet);

// The colours a segment is drawn with, from the window's palette.
struct SegmentColours {
    theme::Color32 fill;
    theme::Color32 text;
    theme::Color32 outline;
};
// An unselected segment: the normal segment fill (surface) with the normal
// text and outline colours. A selected one: that fill mixed `kSelectedMix`
// toward the highlight (selection), with the selected text (accent_strong)
// and outline (accent) colours.
SegmentColours segment_colours(const theme::Palette& palette, bool selected);

// Draws the two segments, `segment_width` wide each and 8 apart, at the
// cursor, in the order of `values`; a click on a segment sets `setting` to
// that segment's value (seen from the next frame on, as each segment's look
// is fixed when it is drawn). Hovering a segment shows its description.
// Each segment is recorded as a "segment" under its label, its value
// "selected" when it is the current setting.
void draw_home_connection_mode_choice(window::WidgetRegistry& widgets, bool& setting, std::array<bool, 2> values,
                                      const theme::Palette& palette, float segment_width);

}  // namespace korvane::mesh_vpn::ui::home_connection
