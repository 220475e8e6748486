// The quick Home selector: its row geometry and visible range, then the
// view drawn in a headless ImGui context over a catalog model (no files):
// clicks on rows, the disclosure with and without animation, the inline
// controls' actions, the busy state, the empty state and "Add home" at 31
// and 32 Homes.
#include "mesh_vpn/ui/connections/quick_select.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "support/test_identities.hpp"
#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

namespace korvane::mesh_vpn::ui::connections {
namespace {

using test_support::identity_text_of_seed;

// Geometry is checked as plain functions, with no ImGui context, so a failure here points at the
// arithmetic and not at drawing.
TEST(QuickSelectGeometry, RowsAndTheirVisibleRange) {
    // The expected values follow row height = max(60, line + 32) and pitch = row height + 10. A
    // line of 28 gives exactly 60, so 28.5 is the first case above the minimum: 60.5 and 70.5.
    const std::pair<float, HomeRowMetrics> metrics[] = {
        {14, {60, 70}}, {28, {60, 70}}, {28.5F, {60.5F, 70.5F}}, {40, {72, 82}}};
    for (const auto& [line, expected] : metrics) {
        EXPECT_FLOAT_EQ(home_row_metrics(line).row_height, expected.row_height) << line;
        EXPECT_FLOAT_EQ(home_row_metrics(line).pitch, expected.pitch) << line;
    }
    // The curve is a cubic ease-out, 1 - (1 - t)^3: at 0.5 that is 1 - 0.125 = 0.875, so most of
    // the movement comes early.
    EXPECT_FLOAT_EQ(eased_disclosure(0), 0);
    EXPECT_FLOAT_EQ(eased_disclosure(0.5F), 0.875F);
    EXPECT_FLOAT_EQ(eased_disclosure(1), 1);

    const std::optional<Disclosure> open = Disclosure{1, 256};
    // An open row keeps its own top; only the rows after it move down. Row 2 lands at 2 * 70 + 256
    // = 396.
    EXPECT_FLOAT_EQ(home_row_top(1, 70, open), 70);
    EXPECT_FLOAT_EQ(home_row_top(2, 70, open), 396);
    // top and bottom bound the visible part in list coordinates, and rows holds the first and last
    // row to draw, both inclusive.
    struct Case {
        std::optional<Disclosure> disclosure;
        float top;
        float bottom;
        std::optional<VisibleRows> rows;
    };
    // Five rows of pitch 70: the list is 340 high, 596 with row 1 open.
    const Case cases[] = {
        {std::nullopt, 0, 100, VisibleRows{0, 1}},
        {std::nullopt, 75, 200, VisibleRows{1, 2}},
        {std::nullopt, 345 - 10, 1000, VisibleRows{4, 4}},
        {std::nullopt, 340, 1000, std::nullopt},
        {std::nullopt, -50, 0, std::nullopt},
        {std::nullopt, -50, 10, VisibleRows{0, 0}},
        {open, 0, 60, VisibleRows{0, 0}},
        {open, 200, 300, VisibleRows{1, 1}},  // only row 1's controls
        {open, 300, 420, VisibleRows{1, 2}},
        {open, 400, 500, VisibleRows{2, 3}},
        {open, 500, 2000, VisibleRows{3, 4}},
        {open, 596, 2000, std::nullopt},
    };
    // Touching an edge does not count as visible: the last row ends at 340, so a view starting at
    // 340 shows nothing, and neither does one ending at 0. With row 1 open, rows 2, 3 and 4 start
    // at 396, 466 and 536, which is why 400 to 500 gives rows 2 and 3.
    for (const Case& c : cases) {
        EXPECT_EQ(visible_home_rows(5, 70, c.disclosure, c.top, c.bottom), c.rows)
            << c.top << "-" << c.bottom << (c.disclosure ? " open" : "");
    }
    EXPECT_EQ(visible_home_rows(0, 70, std::nullopt, 0, 100), std::nullopt);
}

// Callers give each Home in a list its own seed, so no two share a gateway identity.
SavedHome home_named(std::string name, std::uint8_t seed) {
    return approved_home_record(name, identity_text_of_seed(seed), std::nullopt);
}

// Draws the view over a catalog in memory and keeps what it returns. Tests set enabled, animate
// and the catalog's fields directly, then draw a frame to see the effect.
class QuickSelect : public ::testing::Test {
protected:
    // Fonts need a live ImGui context. The imgui member is constructed before this body runs, so
    // it is there by now.
    QuickSelect() { theme::install_fonts(); }
    // selected is an index into homes and must be in range. Its id is read before the list is
    // moved away; after the move the index would refer to an emptied vector.
    void use(std::vector<SavedHome> homes, std::optional<std::size_t> selected) {
        LoadedHomes loaded;
        if (selected) loaded.selected_id = homes[*selected].id;
        loaded.homes = std::move(homes);
        catalog = build_connection_catalog({"/nonexistent/c", "/nonexistent/c/catalog.toml"}, "/nonexistent/app",
                                           std::move(loaded));
    }
    // Names must be unique within a test, as the first match wins. An unknown name gives an empty
    // string.
    std::string id_of(std::string_view name) const {
        for (const auto& [key, home] : catalog.entries)
            if (home.name == name) return home.id;
        return {};
    }
    // The registry is restarted before the view registers its widgets, so lookups see the latest
    // frame only.
    void draw() {
        widgets.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(520, 720));
        ImGui::Begin("list", nullptr, ImGuiWindowFlags_NoDecoration);
        QuickSelectFrame frame{enabled, animate, [this](std::chrono::milliseconds) { ++repaints; }};
        // An action stays until a test resets it. A click may draw further frames that return
        // nothing, and those must not erase the result.
        if (auto chosen = quick_select_view(widgets, catalog, theme::light_palette(), frame)) action = chosen;
        ImGui::End();
    }
    void frame() {
        imgui.frame([&] { draw(); });
    }
    // The position comes from the last frame drawn, so a frame must precede the first click. A
    // missing widget ends only this helper; the test itself goes on.
    void click(std::string_view role, std::string_view label) {
        const auto node = widgets.find(role, label);
        ASSERT_TRUE(node.has_value()) << role << " " << label;
        imgui.click(node->rect.x + node->rect.width / 2, node->rect.y + node->rect.height / 2, [&] { draw(); });
    }
    int count(std::string_view role) const {
        int n = 0;
        for (const auto& node : widgets.nodes())
            n += node.role == role;
        return n;
    }

    test_support::HeadlessImGui imgui;
    widgets::WidgetRegistry widgets;
    ConnectionCatalog catalog;
    bool enabled = true;
    bool animate = false;
    int repaints = 0;
    std::optional<window::HomeAction> action;
};

TEST_F(QuickSelect, AddHomeTakesClicksBelowThirtyTwoHomesAndOnlyVisibleRowsAreDrawn) {
    for (const std::size_t homes : {31U, 32U}) {
        std::vector<SavedHome> list;
        // Numbering from 100 keeps the names equally long. Both lists contain Home 130, so its
        // absence from the registry below means it was not drawn.
        for (std::size_t i = 0; i < homes; ++i)
            list.push_back(home_named("Home " + std::to_string(100 + i), static_cast<std::uint8_t>(i + 1)));
        use(std::move(list), 0);
        frame();
        frame();
        const auto add = widgets.find("button", "Add home");
        ASSERT_TRUE(add.has_value());
        EXPECT_EQ(add->enabled, homes < 32) << homes;
        // 720 points show about ten rows of 70.
        EXPECT_GT(count("home"), 8) << homes;
        EXPECT_LT(count("home"), 13) << homes;
        EXPECT_TRUE(widgets.find("home", "Home 100").has_value());
        EXPECT_FALSE(widgets.find("home", "Home 130").has_value());
    }
}

TEST_F(QuickSelect, WithoutHomesOnlyTheEmptyStateShows) {
    use({}, std::nullopt);
    frame();
    EXPECT_TRUE(widgets.find("text", "Your home, wherever you are").has_value());
    EXPECT_EQ(count("home"), 0);
    click("button", "Add home");
    ASSERT_TRUE(action.has_value());
    EXPECT_TRUE(std::holds_alternative<window::AddHome>(*action));
    enabled = false;
    // The registry still describes the enabled frame until another one is drawn.
    frame();
    EXPECT_FALSE(widgets.find("button", "Add home")->enabled);
}

TEST_F(QuickSelect, RowClicksSelectAnotherHomeAndToggleTheCurrentOnesDisclosure) {
    use({home_named("Attic", 1), home_named("Barn", 2), home_named("Cabin", 3)}, 1);
    frame();
    EXPECT_TRUE(widgets.find("home", "Barn")->value.starts_with("selected"));
    click("home", "Attic");
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(std::get<window::SelectHome>(*action).id, id_of("Attic"));
    // Without this reset the check after the next click would see the old SelectHome.
    action.reset();

    // Without animation the disclosure opens and closes at once.
    click("home", "Barn");
    // Opening the current Home is view state: it changes the catalog's expanded id and returns no
    // action.
    EXPECT_FALSE(action.has_value());
    EXPECT_EQ(catalog.expanded_home_id, id_of("Barn"));
    frame();
    EXPECT_TRUE(widgets.find("segment", "Connect to home").has_value());
    // Cabin comes right after Barn, so its top shows how far Barn's disclosure is open.
    const float cabin_open = widgets.find("home", "Cabin")->rect.y;
    click("home", "Barn");
    EXPECT_FALSE(catalog.expanded_home_id.has_value());
    EXPECT_EQ(catalog.last_expanded_home_id, id_of("Barn"));  // kept for the closing
    frame();
    EXPECT_FALSE(widgets.find("segment", "Connect to home").has_value());
    EXPECT_FLOAT_EQ(cabin_open - widgets.find("home", "Cabin")->rect.y, kInlineControlsHeight);

    // With animation it takes 0.22 s (about 13 frames) and asks for frames.
    animate = true;
    click("home", "Barn");
    // Counted from after the click, so only requests made by the frames below are compared.
    const int asked = repaints;
    const float first = widgets.find("home", "Cabin")->rect.y;
    for (int i = 0; i < 20; ++i)
        frame();
    const float settled = widgets.find("home", "Cabin")->rect.y;
    EXPECT_LT(first, settled);
    // The animation must end at the same place as the immediate opening.
    EXPECT_FLOAT_EQ(settled, cabin_open);
    EXPECT_GT(repaints, asked + 8);
}

TEST_F(QuickSelect, InlineControlsReturnAnUpdateOnlyForAChange) {
    SavedHome barn = home_named("Barn", 2);
    barn.home_client->dns_preferences = {.home_only_strict = true, .home_internet_strict = false};
    use({home_named("Attic", 1), barn}, 1);
    catalog.expanded_home_id = barn.id;
    // Drawing alone must not report a change, even with the controls open.
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_FALSE(action.has_value());

    click("segment", "Use home internet");
    ASSERT_TRUE(action.has_value());
    // This refers into action, so it must not be used after the reset below.
    const auto& update = std::get<window::UpdateHome>(*action).home;
    EXPECT_EQ(update.id, barn.id);
    EXPECT_EQ(update.home_client->requested_mode, home::HomeConnectionMode::home_internet);
    // Comparing the whole preferences shows that changing the mode leaves both DNS settings alone.
    EXPECT_EQ(update.home_client->dns_preferences, barn.home_client->dns_preferences);
    action.reset();

    // The test never applies the first update to the catalog, so this click starts from Barn as it
    // was set up, with home_only_strict on.
    click("checkbox", "Strict home DNS");
    ASSERT_TRUE(action.has_value());
    EXPECT_FALSE(std::get<window::UpdateHome>(*action).home.home_client->dns_preferences.home_only_strict);
    action.reset();

    click("button", "Home settings");
    EXPECT_EQ(std::get<window::OpenHomeSettings>(action.value()).id, barn.id);
    // No reset is needed here: std::get throws if action still holds OpenHomeSettings.
    click("button", "Remove home");
    EXPECT_EQ(std::get<window::RequestRemoveHome>(action.value()).id, barn.id);
}

TEST_F(QuickSelect, WhileBusyClicksDoNothingAndTheControlsAreDisabled) {
    use({home_named("Attic", 1), home_named("Barn", 2)}, 1);
    catalog.expanded_home_id = id_of("Barn");
    enabled = false;
    frame();
    frame();
    EXPECT_FALSE(widgets.find("button", "Home settings")->enabled);
    EXPECT_FALSE(widgets.find("home", "Attic")->enabled);
    click("home", "Attic");
    // Barn is the current Home, so this click would close its disclosure if it were taken; the
    // expanded id is checked for that below.
    click("home", "Barn");
    click("segment", "Use home internet");
    click("button", "Remove home");
    EXPECT_FALSE(action.has_value());
    EXPECT_EQ(catalog.expanded_home_id, id_of("Barn"));
}

TEST_F(QuickSelect, AnUnsupportedPairingAndALongNameFitTheirRows) {
    SavedHome legacy = home_named("Legacy", 1);
    // A Home without a client profile is what the view treats as an unsupported pairing.
    legacy.home_client.reset();
    const std::string long_name(80, 'W');
    use({legacy, home_named(long_name, 2)}, 0);
    catalog.expanded_home_id = legacy.id;
    frame();
    frame();
    EXPECT_TRUE(widgets.find("text", quick_select_texts::kNoLongerSupported).has_value());
    EXPECT_TRUE(widgets.find("button", "Home settings").has_value());
    EXPECT_TRUE(widgets.find("button", "Remove home").has_value());
    EXPECT_FALSE(widgets.find("segment", "Connect to home").has_value());
    const auto first = widgets.find("home", "Legacy");
    // The row is registered under the full name; only its value carries the shortened text.
    const auto second = widgets.find("home", long_name);
    ASSERT_TRUE(first && second);
    // The second row is pushed down by the height of the unsupported controls, not by
    // kInlineControlsHeight.
    EXPECT_FLOAT_EQ(second->rect.y - first->rect.y, first->rect.height + kRowGap + kUnsupportedControlsHeight);
    // The shown name ends in "…" and is shorter than the stored one.
    EXPECT_TRUE(second->value.ends_with("…"));
    // Sizes are in bytes and the ellipsis takes three in UTF-8, so at least four of the 80 letters
    // must have been cut.
    EXPECT_LT(second->value.size(), long_name.size());
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connections
