// The connection rows' decisions over every flag combination, and the row
// widgets on a real ImGui context without a display.
#include "mesh_vpn/ui/connection/connection_rows.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

namespace korvane::mesh_vpn::ui::connection {
namespace {

// Each combination is checked against a rule worked out in the loop. With bits = 8 only the fourth
// flag is set, so the row is expected inactive while its selection stays 0x81.
TEST(ConnectionRows, ActiveFlagAndSelectionOverAllSixteenFlagCombinations) {
    for (unsigned bits = 0; bits < 16; ++bits) {
        // The braces fill RowFlags by position, so bits 0 to 3 land in its first four members in
        // order; bits = 5 sets the first and the third.
        const RowFlags f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        SCOPED_TRACE(testing::Message() << "F1..F4 = " << f.f1 << f.f2 << f.f3 << f.f4);
        // Written out from the rule, not from the code's form of it.
        bool expected = false;
        // With f1 and f3 both clear, either f2 or f4 is enough to make the row inactive.
        if (!f.f1 && !f.f3) {
            expected = !f.f2 && !f.f4;
        } else {
            // Here f2 still blocks the row, but f4 counts only while f1 is clear: f1 with f4 is
            // active, f3 with f4 is not.
            expected = !f.f2 && (f.f1 || !f.f4);
        }
        for (const std::uint8_t state : {0, 1, 2, 4, 255}) {
            EXPECT_EQ(connection_row_active(state, f), expected) << int{state};
        }
        // State 3 is inactive whatever the flags say, which is why the loop above leaves it out.
        EXPECT_FALSE(connection_row_active(3, f));
        EXPECT_EQ(connection_row_selection(f), (!f.f1 && !f.f3) ? 0x81 : 0x80);
    }
    // Spot rows that pin the rule's corners.
    EXPECT_TRUE(connection_row_active(0, {}));
    EXPECT_FALSE(connection_row_active(0, {.f4 = true}));
    EXPECT_TRUE(connection_row_active(0, {.f1 = true, .f4 = true}));
    EXPECT_FALSE(connection_row_active(0, {.f3 = true, .f4 = true}));
    EXPECT_FALSE(connection_row_active(0, {.f1 = true, .f2 = true}));
}

// The second argument matters for a press alone: a click yields the selection even with false, and
// no interaction yields nothing even with true.
TEST(ConnectionRows, SelectionIsReturnedForAClickOrAPressStillOpen) {
    const RowFlags none{};
    EXPECT_EQ(row_selection_for(RowInteraction::Clicked, false, none), 0x81);
    EXPECT_EQ(row_selection_for(RowInteraction::Pressed, true, none), 0x81);
    EXPECT_EQ(row_selection_for(RowInteraction::Pressed, false, none), std::nullopt);
    EXPECT_EQ(row_selection_for(RowInteraction::None, true, none), std::nullopt);
}

// Layout 0 stays unwrapped for both second values tried, while layouts 2 and 3 wrap in the rows
// where the second value is 2. The 255 row covers a layout far outside the small numbers.
TEST(ConnectionRows, RowAreaWrapAndPadding) {
    const struct {
        std::uint8_t layout, second;
        bool wraps;
    } rows[] = {{0, 0, false}, {0, 2, false}, {1, 0, true}, {4, 2, true},  {2, 0, false},
                {2, 2, true},  {3, 1, false}, {3, 2, true}, {255, 0, true}};
    for (const auto& row : rows) {
        EXPECT_EQ(row_area_wraps({row.layout, row.second}), row.wraps) << int{row.layout} << " " << int{row.second};
    }
    EXPECT_FLOAT_EQ(row_area_padding(100, 4), 22);
    EXPECT_FLOAT_EQ(row_area_padding(8, 4), 0);
}

// A true first argument gives status 1 although the lock holds 2. Otherwise the lock's value is
// taken, and a null lock is valid input that reads as 0.
TEST(ConnectionRows, HomeRowStateTakesTheStatusAndKeepsModeFourOnlyForTheSelectedIdentity) {
    connections::SavedHome home;
    home.host_identity = "host-a";
    home.home_client = home::HomeClientProfile{};
    platform::sync::RwLock<std::uint8_t> shared(std::in_place, std::uint8_t{2});
    EXPECT_EQ(home_row_state(true, &shared, home, 1, "host-a", {}).status, 1);
    EXPECT_EQ(home_row_state(false, &shared, home, 1, "host-a", {}).status, 2);
    EXPECT_EQ(home_row_state(false, nullptr, home, 1, "host-a", {}).status, 0);
    EXPECT_EQ(home_row_state(false, nullptr, home, 4, "host-a", {}).connection_mode, 4);
    // Mode 4 falls back to 0 because host-b is not this Home's identity; mode 3 below passes
    // through for the same mismatch.
    EXPECT_EQ(home_row_state(false, nullptr, home, 4, "host-b", {}).connection_mode, 0);
    EXPECT_EQ(home_row_state(false, nullptr, home, 3, "host-b", {}).connection_mode, 3);
    const auto state = home_row_state(false, nullptr, home, 0, "", {.f2 = true});
    EXPECT_EQ(state.profile, home.home_client);
    EXPECT_TRUE(state.flags.f2);
}

TEST(ConnectionRows, TheWidgetsDrawAndARowClickReturnsItsSelection) {
    test_support::HeadlessImGui imgui(400, 300);
    theme::install_fonts();
    window::WidgetRegistry widgets;
    const theme::Palette palette = theme::light_palette();
    const RowContext context{widgets, palette};
    std::optional<std::uint8_t> chosen;
    auto draw = [&] {
        widgets.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        const auto picked = connection_row_widget(context, {0, {.f3 = true}, "Cabin", "Ready"}, 0);
        // An empty result is not stored, so a frame drawn after the click cannot wipe the
        // selection.
        if (picked) chosen = picked;
        (void)connection_row_widget(context, {3, {}, "Flat", ""}, 200);
        (void)body_label(context, "Reach devices at home");
        (void)padded_row_area(context, "area", {2, 2}, [&] { ImGui::TextUnformatted("inside"); });
        ImGui::End();
    };
    // The first frame records the rows' rectangles, which the click below needs for its position.
    imgui.frame(draw);
    const auto cabin = widgets.find("row", "Cabin");
    ASSERT_TRUE(cabin);
    EXPECT_EQ(cabin->value, "active");
    EXPECT_EQ(widgets.find("row", "Flat")->value, "inactive");
    EXPECT_TRUE(widgets.find("text", "Reach devices at home"));
    EXPECT_TRUE(widgets.find("row-area", "area"));
    imgui.click(cabin->rect.x + 10, cabin->rect.y + cabin->rect.height / 2, draw);
    // The Cabin row has f3 set, which turns 0x81 into 0x80 and leaves the row active.
    EXPECT_EQ(chosen, 0x80);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connection
