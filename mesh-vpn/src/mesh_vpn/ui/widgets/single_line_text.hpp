// One line of text painted at a point: the identity rows, the Files tab's
// and the Home list's rows place names and keys with it. Text too wide for
// its room ends in "…".
#pragma once

#include "mesh_vpn/ui/theme/palette.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace korvane::mesh_vpn::ui::widgets {

// `text` cut to `max_width` points in `font` (when max_width is above 0),
// ending in "…" (U+2026) when cut; whole characters only.
std::string fit_single_line(std::string_view text, ImFont* font, float max_width);

// Paints `text` on one line in `font` and `colour`, its left edge at `x` and
// its vertical middle at `centre_y`, cut to `max_width` as above. Draws
// into the current window, dimmed like the widgets of a disabled area; an
// empty text paints nothing.
void paint_single_line_text(std::string_view text, ImFont* font, theme::Color32 colour, float x, float centre_y,
                            float max_width);

}  // namespace korvane::mesh_vpn::ui::widgets
