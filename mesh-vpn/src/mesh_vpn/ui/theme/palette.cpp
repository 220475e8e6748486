/*
 * Holds the two palettes as constants and does the byte arithmetic on colours behind the views and
 * the ImGui style. Two alpha forms occur: lerp_color32 returns premultiplied bytes, while faded,
 * to_vec4 and ImGui work on straight ones, so a mixed colour goes through straight_alpha before it
 * is faded or drawn. For opaque colours both forms are equal, which lets make_style copy palette
 * colours into the style without conversion.
 */
#include "mesh_vpn/ui/theme/palette.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::mesh_vpn::ui::theme {

namespace {

constexpr Palette kLight{
    .background = rgb(0xF7F4EF),
    .surface = rgb(0xFFFDF9),
    .surface_muted = rgb(0xF0EBE3),
    .field = rgb(0xFFFDF9),
    .border = rgb(0xDFD7CC),
    .outline = rgb(0xDFD7CC),
    .accent_wash = rgb(0xFFE9DB),
    .accent_tint = rgb(0xFADBC8),
    .selection = rgb(0xFADBC8),
    .text = rgb(0x29231F),
    .text_muted = rgb(0x71645C),
    .accent = rgb(0xE65C3C),
    .accent_strong = rgb(0xAF381C),
    .on_accent = rgb(0xFFFDF9),
    .success = rgb(0x2B785D),
    .warning = rgb(0x9C6417),
    .danger = rgb(0xB94230),
    .danger_wash = rgb(0xFFEBE5),
    .danger_text = rgb(0x8C2A19),
};

// Contrasts turn round against the light variant: accent_strong is lighter than accent here,
// on_accent is a dark colour, and field is darker than surface instead of equal to it.
constexpr Palette kDark{
    .background = rgb(0x171513),
    .surface = rgb(0x221F1C),
    .surface_muted = rgb(0x2C2722),
    .field = rgb(0x1B1816),
    .border = rgb(0x443A31),
    .outline = rgb(0x443A31),
    .accent_wash = rgb(0x412C22),
    .accent_tint = rgb(0x543324),
    .selection = rgb(0x543324),
    .text = rgb(0xF7F1E8),
    .text_muted = rgb(0xBCB0A1),
    .accent = rgb(0xFF9169),
    .accent_strong = rgb(0xFFA683),
    .on_accent = rgb(0x2B1912),
    .success = rgb(0x74CAA5),
    .warning = rgb(0xE9B96E),
    .danger = rgb(0xFF9784),
    .danger_wash = rgb(0x44231D),
    .danger_text = rgb(0xFFBCAB),
};

// Index 0 is red and 3 is alpha: rgb(0xE65C3C) is stored as 0xFF3C5CE6, so index 0 gives 0xE6.
std::uint32_t channel(Color32 color, int index) {
    return (color >> (8 * index)) & 0xFF;
}

// Each argument must be at most 255; a larger one would spill into a neighbouring byte.
Color32 pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return IM_COL32(r, g, b, a);
}

}  // namespace

const Palette& light_palette() {
    return kLight;
}
const Palette& dark_palette() {
    return kDark;
}

// Follows the member order of Palette. A colour added there needs a place here and a larger array;
// an array longer than its list still compiles and ends in 0.
std::array<Color32, 19> palette_colors(const Palette& p) {
    return {p.background,  p.surface,   p.surface_muted, p.field,       p.border,     p.outline,       p.accent_wash,
            p.accent_tint, p.selection, p.text,          p.text_muted,  p.accent,     p.accent_strong, p.on_accent,
            p.success,     p.warning,   p.danger,        p.danger_wash, p.danger_text};
}

Color32 lerp_color32(Color32 a, Color32 b, float t) {
    std::uint32_t mixed[4];
    for (int i = 0; i < 4; ++i) {
        const float from = static_cast<float>(channel(a, i));
        const float to = static_cast<float>(channel(b, i));
        // A t outside 0..1 runs past a or b, which the clamp below catches before the conversion
        // to unsigned. From 0 to 255 at 0.5 gives 127.5, stored as 128.
        const float v = std::round(from + (to - from) * t);  // half away from zero
        mixed[i] = static_cast<std::uint32_t>(std::clamp(v, 0.0F, 255.0F));
    }
    const std::uint32_t alpha = mixed[3];
    if (alpha == 0) return 0;
    if (alpha == 255) return pack(mixed[0], mixed[1], mixed[2], 255);
    auto premultiply = [alpha](std::uint32_t x) {
        // Divides by 255 with rounding, using shifts only: 200 at alpha 128 gives p = 25728, then
        // (25728 + 100) >> 8 = 100, the rounded value of 200 * 128 / 255.
        const std::uint32_t p = x * alpha + 128;
        return (p + (p >> 8)) >> 8;
    };
    return pack(premultiply(mixed[0]), premultiply(mixed[1]), premultiply(mixed[2]), alpha);
}

Color32 straight_alpha(Color32 premultiplied) {
    const std::uint32_t alpha = channel(premultiplied, 3);
    // Also keeps a zero divisor out of the division below.
    if (alpha == 0) return 0;
    if (alpha == 255) return premultiplied;
    // What premultiplying rounded away does not come back: 100 at alpha 128 gives (25500 + 64) /
    // 128 = 199, where the colour had 200. The min holds a byte larger than its alpha at 255.
    auto unmultiply = [alpha](std::uint32_t x) { return std::min<std::uint32_t>(255, (x * 255 + alpha / 2) / alpha); };
    return pack(unmultiply(channel(premultiplied, 0)), unmultiply(channel(premultiplied, 1)),
                unmultiply(channel(premultiplied, 2)), alpha);
}

// Changes the alpha byte alone, so the colour must be straight, not premultiplied. Alpha 255 at
// factor 0.5 gives 127.5, stored as 128.
Color32 faded(Color32 color, float factor) {
    const float alpha = static_cast<float>(channel(color, 3)) * std::clamp(factor, 0.0F, 1.0F);
    return (color & ~IM_COL32_A_MASK) | (static_cast<Color32>(std::lround(alpha)) << IM_COL32_A_SHIFT);
}

ImVec4 to_vec4(Color32 color) {
    return ImGui::ColorConvertU32ToFloat4(color);
}

ImGuiStyle make_style(const Palette& p, bool dark) {
    ImGuiStyle style;
    // Fills the colour slots that the calls below leave alone, so the base has to match the
    // variant.
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    style.ItemSpacing = ImVec2(10, 8);
    style.ItemInnerSpacing = ImVec2(4, 2);
    style.FramePadding = ImVec2(16, 11);
    style.WindowPadding = ImVec2(16, 16);
    style.WindowRounding = 24;
    style.WindowBorderSize = 1;
    style.ChildRounding = 24;
    style.PopupRounding = 14;
    style.FrameRounding = 14;
    style.GrabRounding = 14;
    style.TabRounding = 14;
    style.ScrollbarRounding = 14;
    style.FrameBorderSize = 1;
    style.PopupBorderSize = 1;
    style.GrabMinSize = 4;
    // The smallest interactive height: a row of controls is 48 high.
    style.TouchExtraPadding = ImVec2(0, 0);

    auto set = [&style](ImGuiCol slot, Color32 color) { style.Colors[slot] = to_vec4(color); };
    set(ImGuiCol_Text, p.text);
    set(ImGuiCol_TextDisabled, p.text_muted);
    set(ImGuiCol_WindowBg, p.background);
    set(ImGuiCol_ChildBg, p.surface);
    set(ImGuiCol_PopupBg, p.surface);
    set(ImGuiCol_MenuBarBg, p.surface_muted);
    set(ImGuiCol_ScrollbarBg, p.surface_muted);
    set(ImGuiCol_Border, p.border);
    style.Colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Inputs and inactive widgets.
    set(ImGuiCol_FrameBg, p.field);
    set(ImGuiCol_FrameBgHovered, p.accent_wash);
    set(ImGuiCol_FrameBgActive, p.accent_tint);
    set(ImGuiCol_Button, p.surface);
    set(ImGuiCol_ButtonHovered, p.accent_wash);
    set(ImGuiCol_ButtonActive, p.accent_tint);
    set(ImGuiCol_Header, p.surface);
    set(ImGuiCol_HeaderHovered, p.accent_wash);
    set(ImGuiCol_HeaderActive, p.accent_tint);
    set(ImGuiCol_CheckMark, p.accent);
    set(ImGuiCol_SliderGrab, p.accent);
    set(ImGuiCol_SliderGrabActive, p.accent_strong);
    set(ImGuiCol_Separator, p.border);
    set(ImGuiCol_SeparatorHovered, p.accent);
    set(ImGuiCol_SeparatorActive, p.accent_strong);
    set(ImGuiCol_TextSelectedBg, p.accent_tint);
    set(ImGuiCol_NavHighlight, p.accent);
    set(ImGuiCol_TitleBg, p.surface);
    set(ImGuiCol_TitleBgActive, p.surface);
    set(ImGuiCol_Tab, p.surface);
    set(ImGuiCol_TabHovered, p.accent_wash);
    set(ImGuiCol_TabActive, p.accent_tint);
    set(ImGuiCol_ModalWindowDimBg, IM_COL32(0, 0, 0, 90));
    return style;
}

}  // namespace korvane::mesh_vpn::ui::theme
