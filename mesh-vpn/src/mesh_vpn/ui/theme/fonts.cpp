#include "mesh_vpn/ui/theme/fonts.hpp"

#include "mesh_vpn/ui/theme/embedded_fonts.hpp"

namespace korvane::mesh_vpn::ui::theme {

namespace {

Fonts installed;

// Latin, Latin Extended and general punctuation (U+00B7 middle dot, U+2013
// en dash, U+2026 ellipsis, the arrows of buttons).
const ImWchar* glyph_ranges() {
    static const ImWchar ranges[] = {0x0020, 0x024F, 0x2010, 0x206F, 0x2190, 0x21FF, 0};
    return ranges;
}

ImFont* add(std::span<const unsigned char> data, float size) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes live in the program
    config.OversampleH = 2;
    config.OversampleV = 1;
    // ImGui's signature takes a mutable pointer; with FontDataOwnedByAtlas
    // off it only reads the bytes.
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                                      static_cast<int>(data.size()), size, &config, glyph_ranges());
}

}  // namespace

std::span<const unsigned char> manrope_regular_data() {
    return {kManropeRegular, kManropeRegularSize};
}
std::span<const unsigned char> manrope_semibold_data() {
    return {kManropeSemiBold, kManropeSemiBoldSize};
}
std::span<const unsigned char> monospace_data() {
    return {kDejaVuSansMono, kDejaVuSansMonoSize};
}

const Fonts& install_fonts() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    installed = {};
    installed.body = add(manrope_regular_data(), 14);  // first: the default
    installed.small = add(manrope_regular_data(), 12);
    installed.heading = add(manrope_semibold_data(), 22);
    installed.brand = add(manrope_semibold_data(), 20);
    installed.button = add(manrope_semibold_data(), 14);
    installed.title = add(manrope_semibold_data(), 16);
    installed.link = add(manrope_semibold_data(), 13);
    installed.label = add(manrope_semibold_data(), 12);
    installed.row_name = add(manrope_semibold_data(), 13.5F);
    installed.total = add(manrope_regular_data(), 28);
    installed.monospace = add(monospace_data(), 14);
    installed.monospace_small = add(monospace_data(), 11);
    installed.monospace_code = add(monospace_data(), 26);
    ImGui::GetIO().FontDefault = installed.body;
    atlas.Build();
    return installed;
}

const Fonts& fonts() {
    return installed;
}

}  // namespace korvane::mesh_vpn::ui::theme
