// The window's layout: the header at the top (brand, recovery area), the
// tab bar at the bottom and the main screen of the selected tab between
// them, each in a centred column at most 680 points wide; and the short fade
// when the user switches tabs. The
// views inside are drawn by their own modules; this one fixes their
// places and order and hands their actions to the control layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "mesh_vpn/ui/widgets/window_actions.hpp"
#include "mesh_vpn/ui/window/desktop_app.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::ui::navigation {

inline constexpr float kContentColumnWidth = 680;
inline constexpr float kPanelMargin = 16;
inline constexpr float kTabCellHeight = 64;
inline constexpr float kTabCellRounding = 14;
inline constexpr float kRecoveryShare = 0.4F;
inline constexpr float kFadeStartOpacity = 0.6F;
inline constexpr std::chrono::milliseconds kFadeTime{180};
inline constexpr std::chrono::milliseconds kFadeRepaint{16};
inline constexpr std::string_view kRetrySavingLabel = "Retry saving Home";

// Icon kinds of the four tabs, in tab order.
inline constexpr std::array<int, 4> kTabIcons{0, 8, 7, 5};

// The centred column in `available` points: min(available, 680) wide,
// indented by half of what remains.
struct ContentColumn {
    float indent = 0;
    float width = 0;
};
ContentColumn centered_content_column(float available);

// Draws `content` in the centred column of the current window and records
// it as a "column" under `label`.
void in_content_column(window::WidgetRegistry& widgets, std::string_view label, const std::function<void()>& content);

// This frame's opacity of the main screen and whether a repaint 16 ms
// later keeps the fade going. `animate` is false with Reduce motion on or
// while the window may not animate: the fade then only follows the tab.
struct FadeStep {
    float opacity = 1.0F;
    bool repaint = false;
};
FadeStep tab_fade_opacity(window::TabFade& fade, std::uint8_t tab, bool animate, platform::runtime::Instant now);

// Frame steps 6 to 8: the three panels.
void draw_header(window::DesktopApp& app, const window::WindowContext& context);
void draw_tab_bar(window::DesktopApp& app);
void draw_main_screen(window::DesktopApp& app, const window::WindowContext& context);

}  // namespace korvane::mesh_vpn::ui::navigation
