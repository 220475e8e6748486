// The Home connection mode choice on a real ImGui context without a
// display, in the window's own style: what a click changes and when, the
// look of the selected segment as drawn (vertex colours and glyphs), the
// segments' geometry and their hover descriptions.
#include "mesh_vpn/ui/home_connection/mode_choice.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvane::mesh_vpn::ui::home_connection {
namespace {

using window::WidgetNode;
using window::WidgetRect;

// Draws the control in a fixed window through one fixture and checks what it leaves in two places:
// the widget registry, which holds each segment's label, value and rectangle, and ImGui's draw
// data, which holds the colours and glyphs. The control receives the fixture's setting_ and
// values_ in each frame, so a test changes them, or clicks, and draws again to see the effect.
// Both records describe the last drawn frame, so frame() has to come before any look-up.
constexpr float kWidth = 150;
const ImVec2 kOrigin(20, 30);

class ModeChoice : public ::testing::Test {
protected:
    // imgui_ is the first member and so already constructed here; the fonts and the theme need its
    // ImGui context.
    ModeChoice() : imgui_(400, 300) {
        theme::install_fonts();
        theme::use_theme(styles_, false);
    }

    // One frame: the control at kOrigin in a borderless window, then a
    // probe item on the same line.
    std::function<void()> draw() {
        // Returned as a closure because frame() and click() hand it to the headless context, which
        // runs it once per frame; it reads the members afresh on each run.
        return [this] {
            widgets_.begin_frame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 300));
            ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::SetCursorScreenPos(kOrigin);
            draw_home_connection_mode_choice(widgets_, setting_, values_, palette_, kWidth);
            // SameLine adds the item spacing in force after the control returns, so the probe's
            // left edge shows whether the control put the window's spacing back.
            ImGui::SameLine();
            ImGui::Dummy(ImVec2(10, 10));
            after_x_ = ImGui::GetItemRectMin().x;
            ImGui::End();
        };
    }
    void frame() { imgui_.frame(draw()); }
    void click(const WidgetNode& node) {
        imgui_.click(node.rect.x + node.rect.width / 2, node.rect.y + node.rect.height / 2, draw());
    }

    WidgetNode segment(std::string_view label) {
        // A missing segment fails the expectation but yields an empty node, so the test goes on
        // without dereferencing an empty optional.
        auto found = widgets_.find("segment", label);
        EXPECT_TRUE(found) << label;
        return found.value_or(WidgetNode{});
    }
    int selected_count() const {
        int count = 0;
        for (const auto& node : widgets_.nodes())
            if (node.role == "segment" && node.value == "selected") ++count;
        return count;
    }

    test_support::HeadlessImGui imgui_;
    theme::ThemeStyles styles_;
    window::WidgetRegistry widgets_;
    const theme::Palette palette_ = theme::light_palette();
    bool setting_ = false;
    // The values in display order: values_[0] is the setting that the left segment stands for.
    std::array<bool, 2> values_{false, true};
    float after_x_ = 0;
};

// The colours of the opaque vertices drawn inside `rect`.
std::set<ImU32> colours_inside(const WidgetRect& rect) {
    std::set<ImU32> found;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // The strict comparisons leave out vertices lying exactly on the border of the
            // rectangle.
            const bool inside =
                v.pos.x > rect.x && v.pos.y > rect.y && v.pos.x < rect.x + rect.width && v.pos.y < rect.y + rect.height;
            // ImGui's anti-aliased edges add vertices with zero alpha; only fully opaque ones
            // count as a colour of the segment.
            if (inside && (v.col & IM_COL32_A_MASK) == IM_COL32_A_MASK) found.insert(v.col);
        }
    }
    return found;
}

// Whether a vertex inside `rect` samples `glyph`'s texels.
bool draws_glyph_inside(const WidgetRect& rect, const ImFontGlyph* glyph) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        // A text quad carries the glyph's own corner in the font atlas. The same letter of two
        // fonts is packed at two places, so a match on U0 and V0 identifies the font as well as
        // the letter.
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (rect.contains(v.pos.x, v.pos.y) && v.uv.x == glyph->U0 && v.uv.y == glyph->V0) return true;
    }
    return false;
}

TEST_F(ModeChoice, AClickOnTheSecondSegmentTurnsTheSettingOnFromTheNextFrame) {
    frame();
    EXPECT_EQ(segment(texts::kHomeOnlyLabel).value, "selected");
    click(segment(texts::kHomeInternetLabel));
    EXPECT_TRUE(setting_);
    // The frame of the click still shows the look it started with.
    EXPECT_EQ(segment(texts::kHomeOnlyLabel).value, "selected");
    EXPECT_EQ(segment(texts::kHomeInternetLabel).value, "");
    // The segments are drawn from setting_, which the click has changed, so this frame is the
    // first to start with the new value.
    frame();
    EXPECT_EQ(segment(texts::kHomeOnlyLabel).value, "");
    EXPECT_EQ(segment(texts::kHomeInternetLabel).value, "selected");
    // And back with the first.
    click(segment(texts::kHomeOnlyLabel));
    EXPECT_FALSE(setting_);
}

TEST_F(ModeChoice, AClickOnTheSelectedSegmentChangesNothing) {
    for (const bool start : {false, true}) {
        setting_ = start;
        frame();
        // mode_label(start) names the segment standing for the current value, so this click lands
        // on the one already selected.
        click(segment(mode_label(start)));
        EXPECT_EQ(setting_, start);
        frame();
        EXPECT_EQ(segment(mode_label(start)).value, "selected");
        EXPECT_EQ(selected_count(), 1);
    }
}

TEST_F(ModeChoice, OneSegmentIsDrawnSelectedWithTheFillMixedTowardTheHighlight) {
    // surface FFFDF9 mixed 42 % toward selection FADBC8, rounded per byte.
    const ImU32 mixed = IM_COL32(253, 239, 228, 255);
    ASSERT_EQ(segment_colours(palette_, true).fill, mixed);
    const ImFontGlyph* semibold_c = theme::fonts().button->FindGlyph('C');
    const ImFontGlyph* regular_c = theme::fonts().body->FindGlyph('C');
    // Without different atlas positions the glyph checks below could not tell the two fonts apart.
    ASSERT_NE(semibold_c->U0, regular_c->U0);
    // Either display order, either setting.
    for (const auto order : {std::array<bool, 2>{false, true}, std::array<bool, 2>{true, false}}) {
        for (const bool value : {false, true}) {
            values_ = order;
            setting_ = value;
            frame();
            SCOPED_TRACE(std::string(mode_label(value)) + (order[0] ? " after reversed order" : ""));
            EXPECT_EQ(selected_count(), 1);
            const WidgetNode selected = segment(mode_label(value));
            const WidgetNode other = segment(mode_label(!value));
            EXPECT_EQ(selected.value, "selected");
            // With order {true, false} and value true the selected segment is on the left and both
            // sides are true; with value false it is on the right and both are false.
            EXPECT_EQ(selected.rect.x < other.rect.x, order[0] == value);

            const auto on = colours_inside(selected.rect);
            EXPECT_TRUE(on.contains(mixed));
            EXPECT_TRUE(on.contains(palette_.accent_strong));  // the label
            EXPECT_TRUE(on.contains(palette_.accent));         // the outline
            // Draw data keeps vertices that are later painted over, so this also rules out a plain
            // fill lying under the mixed one.
            EXPECT_FALSE(on.contains(palette_.surface));
            const auto off = colours_inside(other.rect);
            EXPECT_TRUE(off.contains(palette_.surface));
            EXPECT_TRUE(off.contains(palette_.text));
            EXPECT_TRUE(off.contains(palette_.outline));
            EXPECT_FALSE(off.contains(mixed));
            // "Connect to home" in SemiBold 14, not the body font.
            const WidgetNode connect = segment(texts::kHomeOnlyLabel);
            EXPECT_TRUE(draws_glyph_inside(connect.rect, semibold_c));
            EXPECT_FALSE(draws_glyph_inside(connect.rect, regular_c));
        }
    }
}

TEST_F(ModeChoice, SegmentsAre48HighAndStand8ApartWithoutChangingTheSpacingAfter) {
    frame();
    const WidgetNode first = segment(texts::kHomeOnlyLabel);
    const WidgetNode second = segment(texts::kHomeInternetLabel);
    EXPECT_EQ(first.rect.x, kOrigin.x);
    EXPECT_EQ(first.rect.y, kOrigin.y);
    for (const auto& node : {first, second}) {
        EXPECT_EQ(node.rect.width, kWidth);
        EXPECT_EQ(node.rect.height, 48);
    }
    EXPECT_EQ(second.rect.y, first.rect.y);
    // 20 + 150 + 8 = 178 for the second segment's left edge.
    EXPECT_EQ(second.rect.x, first.rect.x + kWidth + 8);
    // The window's own spacing (10) is back for the next item.
    ASSERT_EQ(ImGui::GetStyle().ItemSpacing.x, 10);
    // 178 + 150 + 10 = 338: the gap after the control is the window's 10, not the 8 used between
    // the segments.
    EXPECT_EQ(after_x_, second.rect.x + kWidth + 10);
}

TEST_F(ModeChoice, HoveringASegmentShowsItsDescription) {
    frame();
    EXPECT_FALSE(widgets_.find("tooltip", texts::kHomeOnlyDescription));
    EXPECT_FALSE(widgets_.find("tooltip", texts::kHomeInternetDescription));
    for (const bool value : {false, true}) {
        const WidgetNode node = segment(mode_label(value));
        ImGui::GetIO().MousePos = ImVec2(node.rect.x + 10, node.rect.y + 10);
        // Two frames after moving the pointer, so a tooltip that appears one frame late is still
        // found.
        frame();
        frame();
        EXPECT_TRUE(widgets_.find("tooltip", mode_description(value))) << mode_label(value);
        // On the second pass this also shows that the tooltip of the first segment went away when
        // the pointer left it.
        EXPECT_FALSE(widgets_.find("tooltip", mode_description(!value))) << mode_label(value);
    }
    EXPECT_FALSE(setting_);  // hovering chooses nothing
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_connection
