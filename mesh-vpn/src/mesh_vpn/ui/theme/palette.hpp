// The window's look: the 19 named colours of the light and dark variants,
// colour mixing, and the ImGui style each variant sets up at start-up.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>

namespace korvane::mesh_vpn::ui::theme {

// Colours are 4 bytes red, green, blue, alpha (ImGui's ImU32 layout, red in
// the lowest byte). Every palette colour is opaque.
using Color32 = ImU32;

constexpr Color32 rgb(std::uint32_t hex) {
    return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}

// Passed to every view by value, one copy per frame.
struct Palette {
    Color32 background;
    Color32 surface;
    Color32 surface_muted;
    Color32 field;
    Color32 border;
    Color32 outline;
    Color32 accent_wash;
    Color32 accent_tint;
    Color32 selection;
    Color32 text;
    Color32 text_muted;
    Color32 accent;
    Color32 accent_strong;
    Color32 on_accent;
    Color32 success;
    Color32 warning;
    Color32 danger;
    Color32 danger_wash;
    Color32 danger_text;
};

const Palette& light_palette();
const Palette& dark_palette();
inline const Palette& palette_for(bool dark) {
    return dark ? dark_palette() : light_palette();
}

// The 19 colours in their fixed order.
std::array<Color32, 19> palette_colors(const Palette& palette);

// Mixes a and b per stored byte (rounded half away from zero, clamped) and
// premultiplies the result by its alpha: alpha 0 gives all bytes 0, alpha
// 255 leaves the colour as mixed.
Color32 lerp_color32(Color32 a, Color32 b, float t);

// ImGui blends straight alpha: turns a premultiplied colour back before it
// is drawn.
Color32 straight_alpha(Color32 premultiplied);

// A fade by `factor` (0..1) as ImGui draws it: the alpha times the factor.
Color32 faded(Color32 color, float factor);

ImVec4 to_vec4(Color32 color);

// The window's ImGui style for one variant: spacing, rounding, animation
// and the widget colours of that variant's palette.
ImGuiStyle make_style(const Palette& palette, bool dark);

// Both variants' styles, made once at start-up; each frame puts the one of
// the desktop's current scheme in place.
struct ThemeStyles {
    ImGuiStyle light = make_style(light_palette(), false);
    ImGuiStyle dark = make_style(dark_palette(), true);
};
inline void use_theme(const ThemeStyles& styles, bool dark) {
    ImGui::GetStyle() = dark ? styles.dark : styles.light;
}

// Animation time of the window's transitions, in seconds.
inline constexpr float kAnimationSeconds = 0.16F;

// The window's window shadow: black at alpha 12, offset (0, 2), blur 8.
struct Shadow {
    ImVec2 offset{0, 2};
    float blur = 8;
    float spread = 0;
    Color32 color = IM_COL32(0, 0, 0, 12);
};

}  // namespace korvane::mesh_vpn::ui::theme
