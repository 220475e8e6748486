// The window's vector icons, painted as strokes so they scale with the
// layout and take any palette colour.
#pragma once

#include <imgui.h>

namespace korvane::mesh_vpn::ui::widgets {

enum class IconKind : int {
    Power = 0,       // Connect tab; connect button idle
    PowerCheck = 1,  // connected with relays
    Cross = 2,       // starting; dismiss
    PowerOpen = 3,   // running without relays
    House = 4,       // "Add a home"
    Sliders = 5,     // Settings tab (knobs in the second colour)
    Warning = 6,     // after a failure
    Chart = 7,       // Usage tab
    FileSend = 8,    // Files tab
};

// Stroke width of an icon in a box: 0.055 of its smaller side.
inline float icon_stroke_width(ImVec2 size) {
    return 0.055F * (size.x < size.y ? size.x : size.y);
}

// Paints icon `kind` (0 to 8) into the box [min, max] in `colour`; only the
// sliders use `second`.
void paint_icon(ImDrawList& painter, ImVec2 min, ImVec2 max, IconKind kind, ImU32 colour, ImU32 second = 0);

}  // namespace korvane::mesh_vpn::ui::widgets
