/*
 * Draws the top of the window header anew each frame: the brand row, then a card that slides open
 * or shut. draw_onboarding_banner works out how open the card is, keeps that share and the card's
 * measured height in ImGui's storage, and runs banner_body either straight into the header or
 * inside a clipping child window. A click on the cross comes back up as a bool, and
 * draw_onboarding_banner alone turns it into a changed onboarding_state, which the next frame
 * reads as a wish to close.
 */
#include "mesh_vpn/ui/onboarding/onboarding_banner.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace korvane::mesh_vpn::ui::onboarding {

namespace {

using theme::straight_alpha;

constexpr std::string_view kBannerTitle = "New to Korvane?";
constexpr std::string_view kBannerText = "Create an account or sign in to set up your first home.";
constexpr float kDismissSize = 32;
constexpr float kGap = 8;

// A wrap position of 0 wraps at the right edge of the window's content. The explicit end pointer
// means the view needs no closing zero byte.
void text_in(std::string_view text, theme::Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(colour));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// A small round button with a cross; true when clicked or activated from
// the keyboard.
bool dismiss_button(window::WidgetRegistry& widgets, const theme::Palette& p) {
    // Read before the button is placed, because InvisibleButton moves the cursor and the painting
    // below needs the button's own corner.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("dismiss", ImVec2(kDismissSize, kDismissSize));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + kDismissSize, min.y + kDismissSize);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    if (hovered) painter.AddRectFilled(min, max, straight_alpha(p.accent_wash), kDismissSize / 2);
    // The ring shows keyboard focus; ImGui sets NavDisableHighlight while the mouse is in use, and
    // the field is reachable only through imgui_internal.h.
    if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight)
        painter.AddRect(min, max, straight_alpha(p.accent), kDismissSize / 2, 0, 1);
    const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
    const float arm = 5;
    const ImU32 colour = straight_alpha(p.text_muted);
    painter.AddLine(ImVec2(c.x - arm, c.y - arm), ImVec2(c.x + arm, c.y + arm), colour, 1.6F);
    painter.AddLine(ImVec2(c.x - arm, c.y + arm), ImVec2(c.x + arm, c.y - arm), colour, 1.6F);
    // Draw list calls add no item, so the last item here is still the invisible button.
    widgets.record_last_item("button", kDismissLabel);
    return clicked;
}

// The banner's body: the card with its text, the dismiss button and the
// two links. True when dismissed.
bool banner_body(window::WidgetRegistry& widgets, const BannerInputs& inputs, const theme::Palette& p) {
    bool dismissed = false;
    // ImGui adds its item spacing after the dummy, so only the rest is asked for: with a spacing
    // of 3 the dummy is 5 tall and the gap comes to 8.
    ImGui::Dummy(ImVec2(0, kGap - ImGui::GetStyle().ItemSpacing.y));
    widgets::FrameStyle style;
    style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 16;
    style.fill = theme::lerp_color32(p.surface, p.selection, 0.35F);
    style.stroke_width = 1;
    style.stroke = theme::lerp_color32(p.border, p.accent, 0.35F);
    style.rounding = 24;
    style.shadow = true;
    widgets::ui_frame_scope(style, [&] {
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        // Leaves room for the 32 wide button and 16 more: 400 available with a spacing of 8 gives
        // 344 for the text. A very narrow window gives 0, not a negative width.
        const float text_width = std::max(0.0F, ImGui::GetContentRegionAvail().x - 48 - spacing);
        widgets::setting_row(
            widgets, text_width,
            [&] {
                ImGui::PushFont(theme::font_or_current(theme::fonts().title));
                text_in(kBannerTitle, p.text);
                ImGui::PopFont();
                widgets.record_last_item("text", "Onboarding title", true, kBannerTitle);
                text_in(kBannerText, p.text_muted);
            },
            [&](widgets::RowRight right) {
                right.place(ImVec2(kDismissSize, kDismissSize));
                dismissed = dismiss_button(widgets, p);
            });
        // The link stands left of the && so that it is drawn even when no open callback is set;
        // the callback runs only on a click.
        if (widgets::text_link(widgets, "Create account", p) && inputs.open) inputs.open(inputs.pages.sign_up);
        ImGui::SameLine(0, 16);
        if (widgets::text_link(widgets, "Sign in", p) && inputs.open) inputs.open(inputs.pages.log_in);
    });
    ImGui::Dummy(ImVec2(0, kGap - ImGui::GetStyle().ItemSpacing.y));
    return dismissed;
}

}  // namespace

// Strokes with fewer than six points leave the rest of the array at zero, so a reader must stop at
// count or it would draw a line to the grid's corner.
std::array<MarkStroke, 3> mark_strokes() {
    return {{
        {{ImVec2(4, 15), ImVec2(16, 4), ImVec2(28, 15), ImVec2(28, 28), ImVec2(4, 28), ImVec2(4, 15)}, 6},
        {{ImVec2(11, 28), ImVec2(11, 16), ImVec2(21, 16), ImVec2(21, 28)}, 4},
        {{ImVec2(10, 10), ImVec2(16, 13), ImVec2(22, 10)}, 3},
    }};
}

// The grid scales with size but the stroke width does not: at size 36 one unit is 1.125, so grid
// point (4, 15) lands at min + (4.5, 16.875).
void paint_mark(ImDrawList& painter, ImVec2 min, float size, theme::Color32 colour) {
    const float u = size / 32;
    for (const MarkStroke& stroke : mark_strokes()) {
        std::array<ImVec2, 6> points{};
        for (std::size_t i = 0; i < stroke.count; ++i)
            points[i] = ImVec2(min.x + stroke.points[i].x * u, min.y + stroke.points[i].y * u);
        // The polyline is left open; the house outline closes because its last point repeats its
        // first.
        painter.AddPolyline(points.data(), static_cast<int>(stroke.count), straight_alpha(colour), ImDrawFlags_None,
                            kMarkStroke);
    }
}

void draw_brand_row(window::WidgetRegistry& widgets, const theme::Palette& palette) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kMarkSize, kMarkSize));
    paint_mark(*ImGui::GetWindowDrawList(), start, kMarkSize, palette.accent);
    widgets.record_last_item("image", "Korvane mark");
    ImGui::SameLine();
    ImFont* font = theme::font_or_current(theme::fonts().brand);
    // Centres the name on the mark: a font 20 high starts 8 below the top. Rounding keeps the text
    // on a whole pixel.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, std::round(start.y + (kMarkSize - font->FontSize) / 2)));
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, straight_alpha(palette.text));
    ImGui::TextUnformatted("Korvane");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    widgets.record_last_item("text", "Brand", true, "Korvane");
    // The row is the mark's height.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + kMarkSize + ImGui::GetStyle().ItemSpacing.y));
}

void draw_onboarding_banner(window::WidgetRegistry& widgets, std::uint8_t& onboarding_state, const BannerInputs& inputs,
                            const theme::Palette& palette) {
    ImGui::PushID(kBannerId);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID openness_id = ImGui::GetID("openness");
    const ImGuiID height_id = ImGui::GetID("height");
    const bool wanted = banner_wanted(onboarding_state, inputs.any_home_saved);
    const float target = wanted ? 1.0F : 0.0F;
    // Open from the start when wanted.
    float openness = storage->GetFloat(openness_id, target);
    // Without animation the stored share jumps to the target, so a later frame that may animate
    // has nothing left to catch up.
    if (inputs.reduce_motion || !inputs.animations_allowed) {
        openness = target;
    } else if (openness != target) {
        const float step = ImGui::GetIO().DeltaTime / theme::kAnimationSeconds;
        // The clamp makes the share land exactly on 0 or 1, which the != test above relies on to
        // end the animation. The frame that arrives still asks for one more repaint.
        openness = target > openness ? std::min(target, openness + step) : std::max(target, openness - step);
        if (inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(16));
    }
    storage->SetFloat(openness_id, openness);
    bool dismissed = false;
    if (openness >= 1.0F) {
        const float top = ImGui::GetCursorScreenPos().y;
        dismissed = banner_body(widgets, inputs, palette);
        // Measured again on each fully open frame, so closing starts from the current height even
        // after the window's width changed the wrapping.
        storage->SetFloat(height_id, ImGui::GetCursorScreenPos().y - top);
        widgets.record({"banner", kBannerId, {}, true, "open"});
    } else if (openness > 0.0F) {
        // Opening or closing: the body shows through a window as tall as
        // its share of the full height.
        const float full = storage->GetFloat(height_id, 0.0F);
        // A height of 200 at a share of 0.25 shows 50. The floor of 1 matters because BeginChild
        // takes 0 as all the space left; it also lets a card never measured before be laid out and
        // measured.
        const float shown = std::max(1.0F, std::floor(full * openness));
        ImGui::BeginChild("body", ImVec2(ImGui::GetContentRegionAvail().x, shown), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        const float top = ImGui::GetCursorScreenPos().y;
        dismissed = banner_body(widgets, inputs, palette);
        if (full <= 0) storage->SetFloat(height_id, ImGui::GetCursorScreenPos().y - top);
        ImGui::EndChild();
        widgets.record({"banner", kBannerId, {}, true, "moving"});
    }
    if (dismissed) {
        // Set after drawing, so this frame still shows the card; the immediate repaint starts the
        // closing.
        onboarding_state = 1;
        if (inputs.repaint_after) inputs.repaint_after(std::chrono::milliseconds(0));
    }
    ImGui::PopID();
}

}  // namespace korvane::mesh_vpn::ui::onboarding
