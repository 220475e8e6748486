#include "mesh_vpn/ui/connections/modal_frame.hpp"

#include <imgui.h>

#include <cfloat>

#include "mesh_vpn/ui/widgets/modal.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::connections {

void fix_modal_width(float width) {
    const float outer = width + 2 * (widgets::modal_frame_style(theme::light_palette()).margin_left + 1);
    ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, FLT_MAX));
}

bool framed_modal(widgets::WidgetRegistry& widgets, const theme::Palette& palette, const char* id, float width,
                  const std::function<void()>& content, const std::function<bool(bool close_requested)>& closing) {
    bool close_requested = false;
    // The frame paints the dialog; the modal's own window is bare.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
    fix_modal_width(width);
    const bool shown = window::begin_modal(id, close_requested);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    if (!shown) return false;
    widgets::modal_frame(widgets, palette, [&] {
        ImGui::Dummy(ImVec2(width, 0));
        content();
    });
    widgets.record_last_item("modal", id);
    const bool close = closing(close_requested);
    if (close) widgets::forget_text_edit_state();
    window::end_modal(close);
    return true;
}

}  // namespace korvane::mesh_vpn::ui::connections
