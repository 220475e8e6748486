#include "mesh_vpn/ui/widgets/single_line_text.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"

#include <cfloat>
#include <cmath>

namespace korvane::mesh_vpn::ui::widgets {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

float width_of(ImFont* font, std::string_view text) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace

std::string fit_single_line(std::string_view text, ImFont* font, float max_width) {
    // One line: a line break ends what is shown.
    if (const auto end = text.find_first_of("\r\n"); end != std::string_view::npos) text = text.substr(0, end);
    if (max_width <= 0 || text.empty() || width_of(font, text) <= max_width) return std::string(text);
    const float room = max_width - width_of(font, kEllipsis);
    // Whole UTF-8 characters, as many as fit before the ellipsis.
    std::size_t keep = 0;
    float used = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
            ++next;
        used += width_of(font, text.substr(at, next - at));
        if (used > room) break;
        keep = next;
        at = next;
    }
    return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

void paint_single_line_text(std::string_view text, ImFont* font, theme::Color32 colour, float x, float centre_y,
                            float max_width) {
    font = theme::font_or_current(font);
    const std::string shown = fit_single_line(text, font, max_width);
    if (shown.empty()) return;
    const float top = std::round(centre_y - font->FontSize / 2);
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(std::round(x), top),
                                        theme::faded(theme::straight_alpha(colour), ImGui::GetStyle().Alpha),
                                        shown.data(), shown.data() + shown.size());
}

}  // namespace korvane::mesh_vpn::ui::widgets
