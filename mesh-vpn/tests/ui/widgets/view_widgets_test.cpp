// The view building blocks on a real ImGui context without a display:
// their sizes, the password field's limit and masking, the slotted code
// layout, the icons' strokes, and outside text that looks like format
// strings or ImGui ids.
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/icons.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <string>

namespace korvane::mesh_vpn::ui::widgets {
namespace {

using window::WidgetNode;

// Joins the ImGui context, the widget registry and a fixed palette. Tests pass a draw function to
// frame or click and then look up what it registered through node.
class ViewWidgets : public ::testing::Test {
protected:
    // The font set-up runs in the body, after imgui_ has been built, because it needs the ImGui
    // context.
    ViewWidgets() : imgui_(400, 700) { theme::install_fonts(); }

    // One frame of `draw` in a borderless window 400 wide without padding.
    void frame(const std::function<void()>& draw) { imgui_.frame(in_window(draw)); }
    void click(float x, float y, const std::function<void()>& draw) { imgui_.click(x, y, in_window(draw)); }

    // Holds `draw` by value, so the returned function doesn't depend on the caller's argument
    // staying alive. The locals that a test's lambda captured by reference must still outlive it.
    std::function<void()> in_window(const std::function<void()>& draw) {
        return [this, draw] {
            widgets_.begin_frame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 700));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("blocks", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // ImGui reads the window padding in Begin, so it can be restored at once; the blocks
            // drawn inside then see the ordinary style rather than a padding of zero.
            ImGui::PopStyleVar();
            draw();
            ImGui::End();
        };
    }

    // A missing widget is recorded as a failure but doesn't stop the test; the caller goes on with
    // an empty node, whose sizes then fail their own checks.
    WidgetNode node(std::string_view role, std::string_view label) {
        auto found = widgets_.find(role, label);
        EXPECT_TRUE(found) << role << " " << label;
        return found.value_or(WidgetNode{});
    }

    test_support::HeadlessImGui imgui_;
    window::WidgetRegistry widgets_;
    const theme::Palette palette_ = theme::light_palette();
};

TEST_F(ViewWidgets, FramesButtonsAndRowsKeepTheirSizes) {
    float card_content = 0;
    float modal_content = 0;
    bool right_drawn = false;
    ImVec2 right_item_min;
    auto draw = [&] {
        card(widgets_, palette_, [&] {
            card_content = ImGui::GetContentRegionAvail().x;
            ImGui::TextUnformatted("Home");
        });
        // Frames nest: a notice inside a card keeps the card's content width.
        card(widgets_, palette_, [&] { notice_box(widgets_, "Nested", palette_); });
        modal_frame(widgets_, palette_, [&] { modal_content = ImGui::GetContentRegionAvail().x; });
        (void)action_button(widgets_, "Send", primary_button(palette_));
        (void)action_button(widgets_, "Enter access password", secondary_button(palette_));
        setting_row(
            widgets_, 180, [&] { ImGui::TextUnformatted("Reduce motion"); },
            [&](RowRight right) {
                right_drawn = true;
                // The size is announced before the item is drawn so that the row can position it;
                // the Dummy must therefore have the same 40 by 20.
                right.place(ImVec2(40, 20));
                ImGui::Dummy(ImVec2(40, 20));
                right_item_min = ImGui::GetItemRectMin();
            });
    };
    // The second frame lets layout that depends on the previous frame's measurements settle. The
    // captured numbers are overwritten, so the checks see the last frame.
    frame(draw);
    frame(draw);
    // 400 less the margin 20 and the stroke 1 on each side; 22 for a modal.
    EXPECT_EQ(card_content, 358);
    // 400 - 2 x (22 + 1) = 354, while the card above has 400 - 2 x (20 + 1) = 358.
    EXPECT_EQ(modal_content, 354);
    const WidgetNode nested = node("notice", "Notice");
    EXPECT_EQ(nested.rect.width, 358);
    const WidgetNode frame_node = node("card", "");
    EXPECT_EQ(frame_node.rect.width, 400);
    // One line of text plus a margin of 20 and a stroke of 1 above and below: 2 x 21 = 42.
    EXPECT_EQ(frame_node.rect.height, ImGui::GetFontSize() + 42);

    const WidgetNode send = node("button", "Send");
    // The short label gets a width of 108 and the longer one below goes past it, so 108 acts as a
    // minimum while the height stays at 48.
    EXPECT_EQ(send.rect.width, 108);
    EXPECT_EQ(send.rect.height, 48);
    const WidgetNode long_label = node("button", "Enter access password");
    EXPECT_GT(long_label.rect.width, 108);
    EXPECT_EQ(long_label.rect.height, 48);

    // One line on the left still makes a 48-point row, its control centred.
    const WidgetNode row = node("row", "");
    EXPECT_TRUE(right_drawn);
    EXPECT_EQ(row.rect.height, 48);
    // (48 - 20) / 2 = 14 points above the control. It is 40 wide, so it has to start at 360 to end
    // at the window's right edge.
    EXPECT_EQ(right_item_min.y - row.rect.y, 14);
    EXPECT_EQ(right_item_min.x + 40, 400);
}

TEST_F(ViewWidgets, AButtonClicksOnceAndNotWhenItsAreaIsDisabled) {
    int clicks = 0;
    // Captured by reference, so the same draw function serves both the enabled and the disabled
    // half of the test.
    bool disabled = false;
    auto draw = [&] {
        if (disabled) ImGui::BeginDisabled();
        if (action_button(widgets_, "Save", primary_button(palette_))) ++clicks;
        // Takes no item argument and so has to come straight after the button it belongs to.
        hover_tooltip(widgets_, "Send your internet traffic through home too.");
        if (disabled) ImGui::EndDisabled();
    };
    frame(draw);
    // The button starts at the window's origin and is 48 high, so (50, 24) lies inside it.
    click(50, 24, draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(node("button", "Save").enabled);
    // Hovered long enough, the button shows its tooltip.
    for (int i = 0; i < 60; ++i)
        frame(draw);
    EXPECT_TRUE(widgets_.find("tooltip", "Send your internet traffic through home too."));
    // The same click is repeated on the disabled button; the count must stay at 1, and the
    // registry must report the button as not enabled.
    disabled = true;
    click(50, 24, draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(node("button", "Save").enabled);
}

TEST_F(ViewWidgets, AFixedSizeFrameTellsHoverAndClickAndTakesItsSize) {
    FrameResponse response;
    int inner_clicks = 0;
    int frame_clicks = 0;
    auto draw = [&] {
        response = ui_frame_scope("home-name", ImVec2(300, 48), palette_.surface, 1, palette_.border, 14, [&] {
            // Puts the inner button at x 250 to 290 and y 4 to 44 of the frame. The click at x 100
            // therefore meets the frame alone and the one at x 270 meets the button.
            ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + 250, ImGui::GetCursorScreenPos().y + 4));
            if (ImGui::Button("x", ImVec2(40, 40))) ++inner_clicks;
        });
        if (response.clicked) ++frame_clicks;
        (void)action_button(widgets_, "After", secondary_button(palette_));
    };
    frame(draw);
    EXPECT_FALSE(response.hovered);
    // The next item starts below the frame and its spacing.
    EXPECT_EQ(node("button", "After").rect.y, 48 + ImGui::GetStyle().ItemSpacing.y);
    click(100, 24, draw);
    EXPECT_TRUE(response.hovered);
    EXPECT_EQ(frame_clicks, 1);
    EXPECT_EQ(inner_clicks, 0);
    // A widget of the content takes its own click.
    click(270, 24, draw);
    EXPECT_EQ(inner_clicks, 1);
    // Still 1 from the first click: the frame must not count a click that its content has taken.
    EXPECT_EQ(frame_clicks, 1);
}

// Whether any vertex of the frame's draw data samples `glyph`'s texels.
bool draws_glyph(const ImFontGlyph* glyph) {
    // The draw data belongs to the last rendered frame, so this has to be called after a frame and
    // before the next one begins.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        // Exact comparison of floats works here because ImGui copies the glyph's corner
        // coordinates into the vertices unchanged, and glyphs have their own places in the font
        // texture.
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0) return true;
    }
    return false;
}

TEST_F(ViewWidgets, ThePasswordFieldKeeps256CharactersMaskedAndForgetsItsEditCopies) {
    SecretText secret;
    bool show_control = false;
    auto draw = [&] {
        (void)password_field(widgets_, "Access password", palette_, "Saved on this device", palette_.text_muted,
                             secret);
        if (show_control) ImGui::TextUnformatted("q");
    };
    frame(draw);
    const WidgetNode field = node("password", "Access password");
    // Clicking inside the field gives it the keyboard focus, without which the characters queued
    // below would go nowhere.
    click(field.rect.x + 20, field.rect.y + field.rect.height / 2, draw);
    ImGuiIO& io = ImGui::GetIO();
    // One character more than the field takes. They are queued here and consumed by the frames
    // that follow.
    for (int i = 0; i < 257; ++i)
        io.AddInputCharacter('q');
    frame(draw);
    frame(draw);
    // The 257th character is dropped and the first 256 are kept.
    EXPECT_EQ(secret.size(), SecretText::kMaxCharacters);
    EXPECT_EQ(secret.view(), std::string(256, 'q'));

    // The typed glyph is never drawn; a plain label of it is.
    const ImFontGlyph* glyph = ImGui::GetFont()->FindGlyphNoFallback('q');
    // Null means that the font has no 'q' of its own; going on would make draws_glyph read through
    // a null pointer.
    ASSERT_NE(glyph, nullptr);
    EXPECT_FALSE(draws_glyph(glyph));
    // The control for the check above: it shows that draws_glyph does find a drawn 'q', so its
    // earlier false means masked and not merely unmatched.
    show_control = true;
    frame(draw);
    EXPECT_TRUE(draws_glyph(glyph));
    show_control = false;
    // Nothing of the text in the registry.
    EXPECT_TRUE(node("password", "Access password").value.empty());

    // The field lets go: ImGui's own copy of the text is zeroed.
    const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
    // Shows that ImGui's buffer does hold the text while the field is being edited; otherwise the
    // zero counts below would prove nothing.
    ASSERT_NE(std::count(state.TextA.begin(), state.TextA.end(), 'q'), 0);
    // A click far below the field takes the focus away, which is when the edit copies have to be
    // wiped.
    click(200, 650, draw);
    EXPECT_EQ(std::count(state.TextA.begin(), state.TextA.end(), 'q'), 0);
    // ImGui keeps the text from the start of the edit here, for reverting, besides the working
    // copies in TextA and TextW. All three are checked.
    EXPECT_EQ(std::count(state.InitialTextA.begin(), state.InitialTextA.end(), 'q'), 0);
    EXPECT_EQ(std::count(state.TextW.begin(), state.TextW.end(), ImWchar('q')), 0);
    // Wiping ImGui's copies must leave the caller's secret whole.
    EXPECT_EQ(secret.size(), 256U);

    // Replacing or clearing zeroes every byte of the old text.
    secret.assign("x");
    // Counts zero bytes over the whole capacity, not just up to the size: the one byte that isn't
    // zero is the 'x', so nothing of the 256 old characters remains behind it.
    EXPECT_EQ(std::count(secret.data(), secret.data() + SecretText::kCapacity, 0), SecretText::kCapacity - 1);
    secret.clear();
    EXPECT_EQ(std::count(secret.data(), secret.data() + SecretText::kCapacity, 0), SecretText::kCapacity);
    // 300 two-byte characters are cut at 256 whole characters.
    std::string accented;
    for (int i = 0; i < 300; ++i)
        accented += "\xc3\xa9";
    secret.assign(accented);
    // size() counts bytes while the limit counts characters: 600 bytes go in, and 256 x 2 = 512
    // stay, with no character split.
    EXPECT_EQ(secret.size(), 512U);
}

TEST_F(ViewWidgets, OutsideTextIsDrawnAsItIsAndKeepsIdsStable) {
    // A space at index 0 and at each further multiple of 64 breaks the 10,000 bytes into words,
    // giving the text places to wrap.
    std::string long_text(10'000, 'w');
    for (std::size_t i = 0; i < long_text.size(); i += 64)
        long_text[i] = ' ';
    // ImGui normally hides a label from "##" on, so "##x" and "##y" would show nothing. The last
    // string is given its length of 10, because without it the text would end at the inner zero
    // byte.
    const std::string labels[] = {
        "%n%s", "##x", "##y", long_text, std::string("\xff\xfe\xc3(\xe2\x82", 7), std::string("nul\0inside", 10)};
    std::map<std::string, int> clicks;
    auto draw = [&] {
        for (const std::string& label : labels) {
            section_heading(widgets_, label, label, palette_.text, palette_.text_muted);
            notice_box(widgets_, label, palette_);
            legend_row(widgets_, palette_.accent, label, label);
            if (text_link(widgets_, label, palette_)) ++clicks[label];
            (void)action_button(widgets_, label, secondary_button(palette_));
            hover_tooltip(widgets_, label);
        }
    };
    frame(draw);
    frame(draw);
    ImFont* link_font = theme::fonts().link;
    std::vector<std::string> notices;
    for (const WidgetNode& n : widgets_.nodes())
        if (n.role == "notice") notices.push_back(n.value);
    // Notices share one label, so their texts are compared through the value, byte for byte and in
    // drawing order. Six entries after two frames also show that the registry holds just the
    // latest frame.
    EXPECT_EQ(notices, std::vector<std::string>(std::begin(labels), std::end(labels)));
    for (const std::string& label : labels) {
        // Failures print the label's size, since the text itself may be very long or not
        // printable.
        EXPECT_TRUE(widgets_.find("heading", label)) << label.size();
        EXPECT_TRUE(widgets_.find("button", label)) << label.size();
        if (label.size() > 100) continue;
        // The whole text is drawn: nothing after "##" is hidden, "%n" is not a format.
        const WidgetNode link = node("link", label);
        // Measured with an explicit end pointer, so the text with a zero byte inside is counted to
        // its full length. A text without width is expected to give a link 1 point wide.
        const float width =
            link_font->CalcTextSizeA(link_font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size()).x;
        EXPECT_FLOAT_EQ(link.rect.width, std::max(width, 1.0F)) << label;
    }
    // Each "##" link has an id of its own that lasts across frames.
    const WidgetNode x = node("link", "##x");
    click(x.rect.x + 2, x.rect.y + x.rect.height / 2, draw);
    // If links shared an id or counted by the wrong label, "##y" or "%n%s" would have a count as
    // well.
    EXPECT_EQ(clicks["##x"], 1);
    EXPECT_EQ(clicks["##y"], 0);
    EXPECT_EQ(clicks["%n%s"], 0);
}

TEST(SlottedCodeLayout, CentresCharactersInSlotsWithTheGroupGap) {
    // An empty code has no characters to place and gives no offsets.
    EXPECT_TRUE(slotted_code_layout("", 30, 10).empty());
    const std::vector<float> offsets = slotted_code_layout("12345678", 30, 10);
    ASSERT_EQ(offsets.size(), 8U);
    // With slots of 30 and characters of 10, the eight offsets are 10, 46, 82, 118, 164, 200, 236
    // and 272.
    EXPECT_EQ(offsets[0], 10);  // half the spare room of 20
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        // The blank space between two neighbours: 10 spare points on either side plus the gap
        // between slots, which is 6, or 16 before the fifth character. That makes 26 or 36.
        const float gap = offsets[i] - offsets[i - 1] - 10;
        EXPECT_EQ(gap, i == 4 ? 20 + 16 : 20 + 6) << "before character " << i;
    }
}

// Paints one icon into a fresh draw list without anti-aliasing, so every
// vertex lies on the shapes themselves.
struct PaintedIcon {
    // The limits start inside out, so the first vertex replaces all four.
    float min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
    std::map<ImU32, int> vertices_by_colour;
};

PaintedIcon paint(IconKind kind, ImVec2 size, ImU32 first, ImU32 second) {
    // Borrows the current context's shared data, so paint needs a live ImGui context, which the
    // fixture provides.
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    // A bare draw list has no window to set it up, so the clip rectangle and the font texture must
    // be pushed before shapes are added.
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    list.Flags = ImDrawListFlags_None;
    paint_icon(list, ImVec2(100, 100), ImVec2(100 + size.x, 100 + size.y), kind, first, second);
    PaintedIcon painted;
    for (const ImDrawVert& v : list.VtxBuffer) {
        painted.min_x = std::min(painted.min_x, v.pos.x);
        painted.min_y = std::min(painted.min_y, v.pos.y);
        painted.max_x = std::max(painted.max_x, v.pos.x);
        painted.max_y = std::max(painted.max_y, v.pos.y);
        ++painted.vertices_by_colour[v.col];
    }
    return painted;
}

TEST_F(ViewWidgets, IconStrokesScaleWithTheSmallerSideAndSlidersTakeTwoColours) {
    // An empty frame first lets ImGui fill in the shared drawing data that paint borrows.
    frame([] {});
    // The stroke is 0.055 of the side: 24 x 0.055 = 1.32 and 52 x 0.055 = 2.86.
    EXPECT_FLOAT_EQ(icon_stroke_width(ImVec2(24, 24)), 1.32F);
    EXPECT_FLOAT_EQ(icon_stroke_width(ImVec2(52, 52)), 2.86F);
    // The cross's round caps reach s / 2 beyond its ends at 0.31 and 0.69.
    const struct {
        ImVec2 size;
        float stroke;
    } boxes[] = {{{24, 24}, 1.32F}, {{52, 52}, 2.86F}, {{52, 24}, 1.32F}};
    for (const auto& box : boxes) {
        const PaintedIcon cross = paint(IconKind::Cross, box.size, IM_COL32(255, 0, 0, 255), 0);
        // The ends lie 0.69 - 0.31 = 0.38 of the side apart, and the two caps add half a stroke
        // each. For 24 that is 9.12 + 1.32 = 10.44.
        EXPECT_NEAR(cross.max_y - cross.min_y, 0.38F * box.size.y + box.stroke, 1e-3) << box.size.x;
        EXPECT_NEAR(cross.max_x - cross.min_x, 0.38F * box.size.x + box.stroke, 1e-3) << box.size.x;
    }
    const ImU32 rail = IM_COL32(10, 20, 30, 255);
    const ImU32 knob = IM_COL32(200, 100, 50, 255);
    const PaintedIcon sliders = paint(IconKind::Sliders, ImVec2(40, 40), rail, knob);
    // Exactly two entries means that no blended or stray colour was drawn beside the rail and the
    // knob.
    EXPECT_EQ(sliders.vertices_by_colour.size(), 2U);
    EXPECT_GT(sliders.vertices_by_colour.at(rail), 0);
    EXPECT_GT(sliders.vertices_by_colour.at(knob), 0);
    for (int kind = 0; kind <= 8; ++kind) {
        PaintedIcon icon = paint(static_cast<IconKind>(kind), ImVec2(52, 52), rail, knob);
        // operator[] yields 0 for a colour that was not drawn, so a missing one fails this check
        // instead of throwing as at() would; this is why `icon` is not const.
        EXPECT_GT(icon.vertices_by_colour[rail], 0) << kind;
        // Everything stays within the box.
        EXPECT_GE(icon.min_x, 100) << kind;
        // The box starts at 100 and is 52 high, so it ends at 152.
        EXPECT_LE(icon.max_y, 152) << kind;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::widgets
