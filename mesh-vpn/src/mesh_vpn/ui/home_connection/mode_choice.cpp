/*
 * Draws the two-segment choice and supplies each segment's texts and colours. One loop handles
 * both segments: it derives the look from the current setting, draws the frame with a centred
 * label, records the segment and then applies a click.
 */
#include "mesh_vpn/ui/home_connection/mode_choice.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

#include <imgui.h>

#include <cfloat>

namespace korvane::mesh_vpn::ui::home_connection {

std::string_view mode_label(bool use_home_internet) {
    return use_home_internet ? texts::kHomeInternetLabel : texts::kHomeOnlyLabel;
}

std::string_view mode_description(bool use_home_internet) {
    return use_home_internet ? texts::kHomeInternetDescription : texts::kHomeOnlyDescription;
}

SegmentColours segment_colours(const theme::Palette& palette, bool selected) {
    if (!selected) return {.fill = palette.surface, .text = palette.text, .outline = palette.outline};
    return {.fill = theme::lerp_color32(palette.surface, palette.selection, kSelectedMix),
            .text = palette.accent_strong,
            .outline = palette.accent};
}

void draw_home_connection_mode_choice(window::WidgetRegistry& widgets, bool& setting, std::array<bool, 2> values,
                                      const theme::Palette& palette, float segment_width) {
    // The outer ID keeps the segments' index IDs, 0 and 1, apart from equal ones elsewhere in the
    // window.
    ImGui::PushID("home-connection-mode");
    // Only the horizontal gap changes, which `SameLine` uses between the segments; the vertical
    // spacing stays that of the current style.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kSegmentSpacing, ImGui::GetStyle().ItemSpacing.y));
    ImFont* font = theme::font_or_current(theme::fonts().button);  // Manrope SemiBold 14
    const ImVec2 size(segment_width, kSegmentHeight);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool value = values[i];
        const std::string_view label = mode_label(value);
        const bool selected = value == setting;
        const SegmentColours colours = segment_colours(palette, selected);
        if (i > 0) ImGui::SameLine();
        ImGui::PushID(static_cast<int>(i));
        const widgets::FrameResponse response =
            widgets::ui_frame_scope(label, size, colours.fill, kSegmentOutline, colours.outline, kSegmentRounding, [&] {
                // Measured with the same font and size as it is drawn with, and without a width
                // limit, so the label stays on one line.
                const ImVec2 text =
                    font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size());
                const ImVec2 min = ImGui::GetCursorScreenPos();
                // Half of the leftover space goes on each side: a label 120 wide in a segment 200
                // wide starts 40 in, and one 14 high starts 17 down in the 48.
                const ImVec2 at(min.x + (size.x - text.x) / 2, min.y + (size.y - text.y) / 2);
                // The text is painted straight onto the draw list, so it adds no ImGui item and
                // does not move the layout cursor.
                ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, theme::straight_alpha(colours.text),
                                                    label.data(), label.data() + label.size());
            });
        // Recorded directly after the segment, before another item can become the last one.
        widgets.record_last_item("segment", label, true, selected ? "selected" : "");
        widgets::hover_tooltip(widgets, mode_description(value));
        // `setting` is shared by both passes of the loop: a click on the first segment is already
        // seen when the second one's `selected` is worked out.
        if (response.clicked) setting = value;
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

}  // namespace korvane::mesh_vpn::ui::home_connection
