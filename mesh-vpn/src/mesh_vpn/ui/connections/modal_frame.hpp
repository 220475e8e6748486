// The frame the saved connections' dialogs share: a modal of a fixed id
// (see window/modal.hpp for its close rule) drawn as the window's modal
// frame, its content a given width. When the modal closes, ImGui's copies
// of the text that was being edited in it are zeroed, as a field that
// disappears never loses focus.
#pragma once

#include <functional>

#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"

namespace korvane::mesh_vpn::ui::connections {

// Gives the next modal the width of a frame whose content is `width` wide
// from its first frame on, so wrapped text is laid out once.
void fix_modal_width(float width);

// Draws `content` in the modal `id`, `width` points wide inside the frame;
// `closing` gets whether the user asked to close it this frame (a click on
// the backdrop, Escape) and answers whether it closes. False when the modal
// is not shown this frame.
bool framed_modal(widgets::WidgetRegistry& widgets, const theme::Palette& palette, const char* id, float width,
                  const std::function<void()>& content, const std::function<bool(bool close_requested)>& closing);

}  // namespace korvane::mesh_vpn::ui::connections
