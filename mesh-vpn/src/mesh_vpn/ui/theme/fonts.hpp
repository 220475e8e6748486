// The window's fonts, compiled into the program: Manrope Regular and
// SemiBold at every size the views use, and DejaVu Sans Mono for monospace.
// Text is drawn glyph by glyph without shaping, so scripts that need it
// (Arabic, Indic scripts) show unjoined glyphs.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>

namespace korvane::mesh_vpn::ui::theme {

struct Fonts {
    ImFont* body = nullptr;             // Manrope Regular 14, the default font
    ImFont* small = nullptr;            // Manrope Regular 12
    ImFont* heading = nullptr;          // Manrope SemiBold 22
    ImFont* brand = nullptr;            // Manrope SemiBold 20 (the product name)
    ImFont* button = nullptr;           // Manrope SemiBold 14
    ImFont* title = nullptr;            // Manrope SemiBold 16 (section headings)
    ImFont* link = nullptr;             // Manrope SemiBold 13
    ImFont* label = nullptr;            // Manrope SemiBold 12 (field titles)
    ImFont* row_name = nullptr;         // Manrope SemiBold 13.5 (names in list rows)
    ImFont* total = nullptr;            // Manrope Regular 28 (the Usage tab's totals)
    ImFont* monospace = nullptr;        // DejaVu Sans Mono 14
    ImFont* monospace_small = nullptr;  // DejaVu Sans Mono 11 (identity keys)
    ImFont* monospace_code = nullptr;   // DejaVu Sans Mono 26 (verification code slots)
};

// The font files as compiled in.
std::span<const unsigned char> manrope_regular_data();
std::span<const unsigned char> manrope_semibold_data();
std::span<const unsigned char> monospace_data();

// Adds the fonts to the atlas of the current context (before its texture is
// built) and makes Body the default. The fonts are kept for `fonts()`.
const Fonts& install_fonts();

// The fonts of the current context; every entry is the default font until
// `install_fonts` ran.
const Fonts& fonts();

// The font of a block: `font` when installed, else the current one.
inline ImFont* font_or_current(ImFont* font) {
    return font != nullptr ? font : ImGui::GetFont();
}

}  // namespace korvane::mesh_vpn::ui::theme
