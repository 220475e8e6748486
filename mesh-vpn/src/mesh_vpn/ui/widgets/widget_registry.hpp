// What the window drew this frame, one node per widget: its role, label,
// rectangle, whether it is enabled and its value. The views record their
// widgets here as they draw them; it is the window's accessibility tree and
// what tests find widgets by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mesh_vpn::ui::widgets {

struct WidgetRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct WidgetNode {
    std::string role;  // "button", "tab", "text", "modal", "panel"...
    std::string label;
    WidgetRect rect;
    bool enabled = true;
    std::string value;
};

class WidgetRegistry {
public:
    void begin_frame() { nodes_.clear(); }
    void record(WidgetNode node) { nodes_.push_back(std::move(node)); }
    // The last item ImGui laid out, under `role` and `label`.
    void record_last_item(std::string_view role, std::string_view label, bool enabled = true,
                          std::string_view value = {});

    const std::vector<WidgetNode>& nodes() const { return nodes_; }
    // The first node with this role and label.
    std::optional<WidgetNode> find(std::string_view role, std::string_view label) const;

private:
    std::vector<WidgetNode> nodes_;
};

}  // namespace korvane::mesh_vpn::ui::widgets

// The window and its views name the registry from the window's side.
namespace korvane::mesh_vpn::ui::window {
using widgets::WidgetNode;
using widgets::WidgetRect;
using widgets::WidgetRegistry;
}  // namespace korvane::mesh_vpn::ui::window
