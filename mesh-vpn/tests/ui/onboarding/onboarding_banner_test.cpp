// The brand row and the onboarding banner on a real ImGui context: the
// mark's strokes, when the banner shows, dismissing it with and without
// Reduce motion, its links handing over the account pages, and which
// addresses the window agrees to open.
#include "mesh_vpn/ui/onboarding/onboarding_banner.hpp"
#include "mesh_vpn/ui/onboarding/link_opener.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::mesh_vpn::ui::onboarding {
namespace {

TEST(OnboardingLinks, OnlyPlainHttpsAddressesOrHttpOnThisComputerAreOpened) {
    const struct {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://korvane.example/account/sign-up", true},
        {"HTTPS://korvane.example", true},
        {"https://korvane.example:8443/a?b=c#d", true},
        {"http://127.0.0.1:8080/sign-in", true},
        {"http://localhost/sign-in", true},
        {"http://[::1]:9000/", true},
        {"http://korvane.example/sign-in", false},
        {"http://127.0.0.1.example/", false},
        {"http://10.0.0.1/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https:", false},
        {"https:///no-host", false},
        {"https://user@korvane.example/", false},
        {"https://korvane.example/$(touch pwned)", false},
        {"https://korvane.example/;reboot", false},
        {"https://korvane.example/a b", false},
        {"https://korvane.example/`id`", false},
        {"https://korvane.example/a|b&c", false},
        {"https://korvane.example/\n", false},
        {"-https://korvane.example/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_openable_address(c.address), c.opened) << c.address;
    // The opener applies the check itself and reports the refusal as false, so this call starts
    // nothing.
    EXPECT_FALSE(open_address("javascript:alert(1)"));
}

TEST(BrandMark, TheHouseAndDoorStrokesEndWhereTheyShould) {
    const auto strokes = mark_strokes();
    // The counts are asserted, not just expected, because the lines after them index points up to
    // the last one.
    ASSERT_EQ(strokes[0].count, 6u);
    // The first stroke is closed by repeating its first point as its last, so six points give five
    // corners.
    EXPECT_EQ(strokes[0].points[0].x, strokes[0].points[5].x);
    EXPECT_EQ(strokes[0].points[0].y, strokes[0].points[5].y);
    EXPECT_EQ(strokes[0].points[1].x, 16);
    EXPECT_EQ(strokes[0].points[1].y, 4);
    ASSERT_EQ(strokes[1].count, 4u);
    EXPECT_EQ(strokes[1].points[3].x, 21);
    EXPECT_EQ(strokes[1].points[3].y, 28);
    ASSERT_EQ(strokes[2].count, 3u);
    EXPECT_EQ(strokes[2].points[0].x, 10);
    EXPECT_EQ(strokes[2].points[2].x, 22);
    EXPECT_EQ(strokes[2].points[2].y, 10);
}

// The state, the inputs and the widget registry outlive the single frames. A test changes inputs_
// between frames, and the banner writes state_ when it is dismissed.
class Banner : public ::testing::Test {
protected:
    // Fonts are installed in the constructor's body because they need the ImGui context, which
    // imgui_ has created by then.
    Banner() : imgui_(520, 700) { theme::install_fonts(); }

    void draw() {
        // The registry starts afresh with each drawing, so a lookup finds only what the latest
        // frame drew.
        widgets_.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(520, 700));
        ImGui::Begin("korvane-header", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        draw_brand_row(widgets_, theme::light_palette());
        draw_onboarding_banner(widgets_, state_, inputs_, theme::light_palette());
        ImGui::End();
    }
    void frame() {
        imgui_.frame([&] { draw(); });
    }
    // The click draws frames of its own through draw(), so its effects can be checked at once. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void click(std::string_view role, std::string_view label) {
        const auto node = widgets_.find(role, label);
        ASSERT_TRUE(node) << role << " " << label;
        imgui_.click(node->rect.x + node->rect.width / 2, node->rect.y + node->rect.height / 2, [&] { draw(); });
    }
    // The result is empty when no banner was drawn; otherwise it is the banner's value, "open"
    // when at rest or "moving" during the animation.
    std::optional<std::string> banner() const {
        const auto node = widgets_.find("banner", kBannerId);
        return node ? std::optional(node->value) : std::nullopt;
    }

    test_support::HeadlessImGui imgui_;
    window::WidgetRegistry widgets_;
    // 0 means not dismissed; dismissing sets it to 1.
    std::uint8_t state_ = 0;
    std::vector<std::string> opened_;
    BannerInputs inputs_{.any_home_saved = false,
                         .reduce_motion = false,
                         .animations_allowed = true,
                         .pages = {"https://korvane.example/up", "https://korvane.example/in"},
                         .repaint_after = {},
                         .open = [this](std::string_view address) {
                             // The address is only recorded and reported as opened, so no browser
                             // starts during the test.
                             opened_.emplace_back(address);
                             return true;
                         }};
};

TEST_F(Banner, ShowsOnlyWithoutSavedHomesAndItsLinksOpenTheAccountPages) {
    frame();
    frame();
    EXPECT_TRUE(widgets_.find("text", "Brand").has_value());
    EXPECT_EQ(banner(), "open");
    EXPECT_EQ(widgets_.find("text", "Onboarding title")->value, "New to Korvane?");
    click("link", "Create account");
    click("link", "Sign in");
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://korvane.example/up", "https://korvane.example/in"}));

    // A saved Home hides it whatever the state holds; it closes over the
    // animation's frames.
    inputs_.any_home_saved = true;
    // The loop ends as soon as the banner is gone; 60 frames is the limit for an animation that
    // never finishes.
    for (int i = 0; i < 60 && banner(); ++i)
        frame();
    EXPECT_FALSE(banner());
    // Hiding for a saved Home does not count as dismissing. That is why the banner can come back
    // below.
    EXPECT_EQ(state_, 0);
    // The last Home removed shows it again.
    inputs_.any_home_saved = false;
    // The wait is for "open" and not just for a banner, since one that is still opening is drawn
    // as well.
    for (int i = 0; i < 60 && banner() != "open"; ++i)
        frame();
    EXPECT_EQ(banner(), "open");
}

TEST_F(Banner, DismissingSetsTheStateAndWithReduceMotionItIsGoneInTheNextFrame) {
    inputs_.reduce_motion = true;
    frame();
    frame();
    ASSERT_EQ(banner(), "open");
    click("button", kDismissLabel);
    EXPECT_EQ(state_, 1);
    frame();
    EXPECT_FALSE(banner());
    // Dismissed for the rest of the run, Home or not.
    inputs_.reduce_motion = false;
    // With motion allowed again, twenty frames give a banner that wrongly came back time to show
    // itself.
    for (int i = 0; i < 20; ++i)
        frame();
    EXPECT_FALSE(banner());
}

TEST_F(Banner, DismissedWithMotionItClosesOverSomeFramesAndAsksForThem) {
    int repaints = 0;
    inputs_.repaint_after = [&](std::chrono::milliseconds) { ++repaints; };
    frame();
    frame();
    click("button", kDismissLabel);
    ASSERT_EQ(state_, 1);
    frame();
    // One frame after the click the banner is still drawn, in contrast to the test with Reduce
    // motion, where it is already gone.
    EXPECT_EQ(banner(), "moving");
    for (int i = 0; i < 60 && banner(); ++i)
        frame();
    EXPECT_FALSE(banner());
    // More than two requests show that the animation keeps asking for frames and does not rely on
    // input to finish.
    EXPECT_GT(repaints, 2);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::onboarding
