/*
 * Turns flags into a row's look and reply, and draws the rows with ImGui. connection_row_widget
 * asks connection_row_active how to paint, reads press and click off the item it has just
 * submitted, and lets row_selection_for pick the value handed back. The label and the padded area
 * answer the same way, from ImGui's last item, so no other item may be submitted before those
 * reads. home_row_state draws nothing and only gathers values into a struct.
 */
#include "mesh_vpn/ui/connection/connection_rows.hpp"

#include <imgui.h>

#include <algorithm>

#include "mesh_vpn/ui/theme/fonts.hpp"

namespace korvane::mesh_vpn::ui::connection {

// In effect F2 rules the row out whatever else is set, while F4 does so only when F1 is clear: F1
// with F4 is active, F3 with F4 is not.
bool connection_row_active(std::uint8_t state, RowFlags f) {
    if (state == 3) return false;
    if (!f.f1 && !f.f3) return !f.f2 && !f.f4;
    return !f.f2 && (f.f1 || !f.f4);
}

// Gives 0x81 with F1 and F3 clear and 0x80 otherwise, so a chosen row never yields 0.
std::uint8_t connection_row_selection(RowFlags f) {
    return static_cast<std::uint8_t>(0x80U | ((!f.f1 && !f.f3) ? 1U : 0U));
}

std::optional<std::uint8_t> row_selection_for(RowInteraction interaction, bool interaction_open, RowFlags flags) {
    // A click counts without looking at `interaction_open`, since the button is already up again
    // when ImGui reports it.
    if (interaction == RowInteraction::Clicked) return connection_row_selection(flags);
    if (interaction == RowInteraction::Pressed && interaction_open) return connection_row_selection(flags);
    return std::nullopt;
}

std::optional<std::uint8_t> connection_row_widget(const RowContext& context, const ConnectionRow& row, float width) {
    const bool active = connection_row_active(row.state, row.flags);
    const theme::Palette& p = context.palette;
    // The Selectable's label is the same for every row, so the title alone tells rows apart; two
    // rows with equal titles in one ID scope would share an ID.
    ImGui::PushID(row.title.data(), row.title.data() + row.title.size());
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 size(width > 0 ? width : ImGui::GetContentRegionAvail().x, row.detail.empty() ? line : line * 2);
    // Taken before the Selectable, which moves the cursor; the texts are then painted over it at
    // this position.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushStyleColor(ImGuiCol_Header, theme::straight_alpha(p.accent_wash));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, theme::straight_alpha(p.accent_tint));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, theme::straight_alpha(p.selection));
    const bool clicked = ImGui::Selectable("##connection-row", active, 0, size);
    ImGui::PopStyleColor(3);
    const bool pressed = ImGui::IsItemActivated();
    const bool open = ImGui::IsItemActive();
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const theme::Color32 title_colour = active ? p.text : p.text_muted;
    painter.AddText(ImVec2(at.x + 4, at.y), theme::straight_alpha(title_colour), row.title.data(),
                    row.title.data() + row.title.size());
    if (!row.detail.empty()) {
        painter.AddText(ImVec2(at.x + 4, at.y + line), theme::straight_alpha(p.text_muted), row.detail.data(),
                        row.detail.data() + row.detail.size());
    }
    context.widgets.record_last_item("row", row.title, true, active ? "active" : "inactive");
    ImGui::PopID();
    // A mouse click yields the value twice, on the frame of the press and again on the release
    // over the row, so callers must accept a repeat.
    const RowInteraction interaction =
        clicked ? RowInteraction::Clicked : (pressed ? RowInteraction::Pressed : RowInteraction::None);
    return row_selection_for(interaction, open, row.flags);
}

LabelResponse body_label(const RowContext& context, std::string_view text) {
    // The font registry keeps the current context's body font; a copy kept
    // here would outlive a context that is replaced.
    ImGui::PushFont(theme::font_or_current(theme::fonts().body));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
    context.widgets.record_last_item("text", text);
    return {ImGui::IsItemHovered(), ImGui::IsItemClicked()};
}

bool row_area_wraps(RowLayout layout) {
    const bool two_or_three = layout.layout == 2 || layout.layout == 3;
    // Layout 0 falls through to the last line and gives false; {1, 0} wraps here, {2, 1} does not
    // wrap and {3, 2} does.
    if (layout.layout != 0 && !two_or_three) return true;
    return two_or_three && layout.second == 2;
}

float row_area_padding(float available_height, float item_spacing) {
    // Height 100 with spacing 8 gives (100 - 24) / 4 = 19; height 20 would give -1 and is held at
    // 0.
    return std::max(0.0F, (available_height - 3 * item_spacing) / 4);
}

LabelResponse padded_row_area(const RowContext& context, std::string_view id, RowLayout layout,
                              const std::function<void()>& content) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const float padding = row_area_padding(available.y, ImGui::GetStyle().ItemSpacing.y);
    ImGui::PushID(id.data(), id.data() + id.size());
    // ImGui ignores WindowPadding in a borderless child unless AlwaysUseWindowPadding is set. The
    // variable is popped right after BeginChild has read it, so windows opened by `content` don't
    // inherit it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, padding));
    const bool shown = ImGui::BeginChild("row-area", ImVec2(available.x, available.y), false,
                                         ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    if (shown) {
        const bool wraps = row_area_wraps(layout);
        if (wraps) ImGui::PushTextWrapPos(0.0F);
        content();
        if (wraps) ImGui::PopTextWrapPos();
    }
    // EndChild is due even when BeginChild returned false. It also makes the whole child the last
    // item, which the record and the hover and click reads below rely on.
    ImGui::EndChild();
    ImGui::PopID();
    context.widgets.record_last_item("row-area", id);
    return {ImGui::IsItemHovered(), ImGui::IsItemClicked()};
}

HomeRowState home_row_state(bool first_flag, const platform::sync::RwLock<std::uint8_t>* shared_status,
                            const connections::SavedHome& home, std::uint8_t connection_mode,
                            std::string_view selected_identity, RowFlags flags) {
    HomeRowState state;
    // The flag wins over the shared byte, so the lock isn't touched when it is set.
    if (first_flag) {
        state.status = 1;
    } else if (shared_status) {
        state.status = *shared_status->read();
    }
    state.profile = home.home_client;
    // Only mode 4 depends on the identity; mode 3, say, passes through even when the two differ.
    state.connection_mode = connection_mode == 4 && home.host_identity != selected_identity ? 0 : connection_mode;
    state.flags = flags;
    return state;
}

}  // namespace korvane::mesh_vpn::ui::connection
