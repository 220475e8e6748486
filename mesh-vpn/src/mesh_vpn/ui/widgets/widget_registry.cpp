#include "mesh_vpn/ui/widgets/widget_registry.hpp"

#include <imgui.h>

namespace korvane::mesh_vpn::ui::widgets {

void WidgetRegistry::record_last_item(std::string_view role, std::string_view label, bool enabled,
                                      std::string_view value) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    record({std::string(role),
            std::string(label),
            {min.x, min.y, max.x - min.x, max.y - min.y},
            enabled,
            std::string(value)});
}

std::optional<WidgetNode> WidgetRegistry::find(std::string_view role, std::string_view label) const {
    for (const auto& node : nodes_) {
        if (node.role == role && node.label == label) return node;
    }
    return std::nullopt;
}

}  // namespace korvane::mesh_vpn::ui::widgets
