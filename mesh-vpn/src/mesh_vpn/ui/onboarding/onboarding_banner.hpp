// The top of the window's header: the brand row (the product's mark and
// name) and, while no Home is saved, the "New to Korvane?" banner that
// points to the account service, where a Home is set up. Dismissing the
// banner lasts until the window program ends; nothing is stored.
#pragma once

#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace korvane::mesh_vpn::ui::onboarding {

inline constexpr float kMarkSize = 36;
inline constexpr float kMarkStroke = 2.2F;
inline constexpr const char* kBannerId = "korvane-onboarding";
inline constexpr std::string_view kDismissLabel = "Dismiss Korvane introduction";

// The mark's three open strokes on a 32-unit grid: the house, its door and
// the line under the roof, as (a, b) of the points (x + a·u, y + b·u).
struct MarkStroke {
    std::array<ImVec2, 6> points;
    std::size_t count;
};
std::array<MarkStroke, 3> mark_strokes();

// The mark in the square at `min` with side `size`, in `colour`.
void paint_mark(ImDrawList& painter, ImVec2 min, float size, theme::Color32 colour);

// The header's first item.
void draw_brand_row(window::WidgetRegistry& widgets, const theme::Palette& palette);

// Whether the banner is wanted: no saved Home and not dismissed.
inline bool banner_wanted(std::uint8_t onboarding_state, bool any_home_saved) {
    return !any_home_saved && onboarding_state == 0;
}

struct BannerInputs {
    bool any_home_saved = false;
    // Opening and closing happen at once with Reduce motion on or while
    // the window may not animate.
    bool reduce_motion = false;
    bool animations_allowed = true;
    window::AccountPages pages;
    std::function<void(std::chrono::milliseconds)> repaint_after;
    // Opens an address in the browser; the window's is `open_address`.
    std::function<bool(std::string_view)> open;
};

// The header's second item; the dismiss button sets `onboarding_state`
// to 1.
void draw_onboarding_banner(window::WidgetRegistry& widgets, std::uint8_t& onboarding_state, const BannerInputs& inputs,
                            const theme::Palette& palette);

}  // namespace korvane::mesh_vpn::ui::onboarding
