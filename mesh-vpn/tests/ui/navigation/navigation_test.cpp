// The window's layout drawn by its real frame in a headless ImGui context:
// tab cells by pointer and keyboard, the fade between tabs (and none with
// Reduce motion), the centred column of all three panels at two widths,
// the recovery area's height limit, which failures and refusals it shows,
// the refusal card's action, the access-password modal's outcomes and the
// Settings tab's switches.
#include "mesh_vpn/ui/navigation/navigation.hpp"
#include "mesh_vpn/ui/connections/access_password.hpp"
#include "mesh_vpn/ui/navigation/refusal_card.hpp"

#include "ui/support/window_app.hpp"

#include <fmt/format.h>

namespace korvane::mesh_vpn::ui::navigation {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test_support::WindowAppTest;
using window::WidgetNode;

using test_support::kRightArrowKey;
using test_support::kSpaceKey;

// Tests on this fixture set fields of app directly, draw with frame(), then read what was drawn
// from app->widgets. A change made between frames therefore shows in the widgets only after
// another frame().
class Layout : public WindowAppTest {
protected:
    void SetUp() override {
        WindowAppTest::SetUp();
        // The manual clock replaces whatever clock the base SetUp left in the context, and does so
        // before the first frame. Fades then move only when a test calls advance, so their
        // opacities can be compared exactly.
        clock = rt::ManualClock::create();
        context.clock = clock;
        // ImGui can size windows from the content measured one frame earlier, so a second frame
        // lets the layout settle before a test reads places from it.
        frame();
        frame();
    }
    // EXPECT is used because the helper returns a value, and gtest's ASSERT macros need a void
    // function. A widget that is not there records a failure and yields an empty node, so the test
    // runs on with zeros instead of reading an empty optional.
    WidgetNode node(std::string_view role, std::string_view label) {
        auto found = app->widgets.find(role, label);
        EXPECT_TRUE(found.has_value()) << role << " " << label;
        return found.value_or(WidgetNode{});
    }
    // The screen node is labelled with the current tab's name, and its value is the opacity as
    // text with three decimals, such as "0.600".
    std::string opacity() { return node("screen", window::kTabNames[app->tab]).value; }
    // A first saved Home closes the onboarding banner over some frames;
    // the places below the header hold once it has closed.
    void settle_header() {
        // The loop stops at the first frame without the banner. The limit of 100 keeps a banner
        // that never closes from hanging the test; the failure is then recorded but does not end
        // the test.
        for (int i = 0; i < 100; ++i) {
            frame();
            if (!app->widgets.find("banner", "korvane-onboarding")) return;
        }
        ADD_FAILURE() << "the onboarding banner did not close";
    }
    // The key is delivered while the whole window frame is drawn, with the same app and context
    // the fixture holds, so its effect on app can be checked right after the call.
    void press(int key) {
        imgui.press(key, [&] { frame::update_frame(*app, context); });
    }

    std::shared_ptr<rt::ManualClock> clock;
};

TEST_F(Layout, TabCellsAnswerClicksAndTheKeyboard) {
    app->reduce_motion = true;
    // The order starts away from the first tab, so the first click is a real switch, and ends on
    // tab 0, which leaves the focus on "Connect" for the keyboard part below.
    for (std::size_t i : {3U, 1U, 2U, 0U}) {
        click(node("tab", window::kTabNames[i]));
        EXPECT_EQ(app->tab, i) << window::kTabNames[i];
        frame();  // the cells drawn before the clicked one show it from the next frame
        for (std::size_t j = 0; j < window::kTabNames.size(); ++j)
            EXPECT_EQ(node("tab", window::kTabNames[j]).value, i == j ? "selected" : "") << i << " " << j;
        EXPECT_TRUE(app->widgets.find("screen", window::kTabNames[i]).has_value());
    }
    // The clicked cell has the keyboard focus: Right moves it to "Files",
    // Space activates that cell.
    press(kRightArrowKey);
    // Moving the focus does not switch tabs: app->tab stays 0 until Space activates the focused
    // cell.
    EXPECT_EQ(app->tab, 0);
    press(kSpaceKey);
    EXPECT_EQ(app->tab, 1);
}

// The opacity rises in a straight line from its starting value to 1 over 180 ms. From 0.6, 90 ms
// gives 0.6 + 0.4 * 90 / 180 = 0.8. The switch at 290 ms interrupts a fade that has reached 0.8,
// so the new one starts there and stands at 0.8 + 0.2 * 90 / 180 = 0.9 at 380 ms.
TEST(TabFade, RisesFromSixTenthsOverEighteenHundredthsAndContinuesAcrossASecondSwitch) {
    const rt::Instant start{};
    window::TabFade fade;
    struct Step {
        std::chrono::milliseconds at;
        std::uint8_t tab;
        float opacity;
        bool repaint;
    };
    const Step steps[] = {
        {0ms, 0, 1.0F, false},    // nothing changed: no fade
        {0ms, 1, 0.6F, true},     // a switch starts at 0.6
        {90ms, 1, 0.8F, true},    // half way
        {180ms, 1, 1.0F, false},  // done: full opacity, no more repaints
        {200ms, 2, 0.6F, true},   // the next switch starts afresh
        {290ms, 3, 0.8F, true},   // a switch during a fade starts from the opacity reached
        {380ms, 3, 0.9F, true},  {470ms, 3, 1.0F, false},
    };
    // All steps work on the same fade object, so each row depends on the state the row before it
    // left; they cannot be reordered or run alone.
    for (const Step& step : steps) {
        const FadeStep got = tab_fade_opacity(fade, step.tab, true, start + step.at);
        EXPECT_NEAR(got.opacity, step.opacity, 1e-4) << step.at.count();
        EXPECT_EQ(got.repaint, step.repaint) << step.at.count();
    }
    // Without animation a switch shows at once and the fade is over.
    EXPECT_TRUE(tab_fade_opacity(fade, 0, true, start + 500ms).repaint);
    // The fade to tab 0 began 10 ms earlier and is still running here. The call without animation
    // must drop its start time and also record tab 1, so that neither the old fade nor the old tab
    // carries over into a later call.
    const FadeStep still = tab_fade_opacity(fade, 1, false, start + 510ms);
    EXPECT_EQ(still.opacity, 1.0F);
    EXPECT_FALSE(still.repaint);
    EXPECT_FALSE(fade.started.has_value());
    EXPECT_EQ(fade.tab, 1);
}

TEST_F(Layout, TheFrameFadesTheNewTabOnlyWhileMotionIsAllowed) {
    // The clock stands still during the click, so the new screen is drawn at the very start of its
    // fade.
    click(node("tab", "Usage"));
    EXPECT_EQ(opacity(), "0.600");
    // The count is taken after the click, so the increase checked below can come only from the
    // frame drawn half way through the fade.
    const int asked = repaints_asked;
    clock->advance(90ms);
    frame();
    EXPECT_EQ(opacity(), "0.800");
    EXPECT_GT(repaints_asked, asked);
    clock->advance(90ms);
    frame();
    EXPECT_EQ(opacity(), "1.000");

    // The first pass has Reduce motion on and animations allowed, the second has Reduce motion off
    // and animations not allowed. Each pass clicks a tab that is not the current one, since a
    // click on the current tab would not start a fade in any case.
    for (const bool reduce : {true, false}) {
        app->reduce_motion = reduce;
        context.animations_allowed = reduce;  // either one keeps the screen still
        const int before = repaints_asked;
        click(node("tab", reduce ? "Files" : "Settings"));
        EXPECT_EQ(opacity(), "1.000") << reduce;
        EXPECT_EQ(repaints_asked, before) << reduce;
    }
}

TEST_F(Layout, EveryPanelKeepsACentredColumnOfAtMost680) {
    // The widths lie on both sides of the column's limit. At 600 the panel is narrower than 680,
    // so the column takes all the available width and starts at kPanelMargin. At 1000 the width is
    // capped, and half of what is left over is added to the left of the column.
    for (const float width : {600.0F, 1000.0F}) {
        ImGui::GetIO().DisplaySize = ImVec2(width, 720);
        // The display size changed under windows already laid out, so a few frames pass before
        // their places are compared.
        frame();
        frame();
        frame();
        const float available = width - 2 * kPanelMargin;
        const float column = std::min(available, kContentColumnWidth);
        for (const char* panel : {window::kHeaderPanel, window::kNavigationPanel, window::kCentralPanel}) {
            const WidgetNode drawn = node("column", panel);
            EXPECT_FLOAT_EQ(drawn.rect.width, column) << panel << " at " << width;
            EXPECT_FLOAT_EQ(drawn.rect.x, kPanelMargin + (available - column) / 2) << panel << " at " << width;
        }
        // The four cells share the column.
        const WidgetNode first = node("tab", "Connect");
        const WidgetNode last = node("tab", "Settings");
        EXPECT_FLOAT_EQ(first.rect.height, kTabCellHeight);
        // The span runs from the left edge of the first cell to the right edge of the last, so
        // gaps between cells count as part of it. The tolerance leaves room for rounding in the
        // cell widths.
        EXPECT_NEAR(last.rect.x + last.rect.width - first.rect.x, column, 4.0F) << width;
    }
}

TEST_F(Layout, TheRecoveryAreaFitsItsContentUpToFourTenthsOfTheHeight) {
    app->notice = "The Home could not be reached.";
    frame();
    frame();
    const WidgetNode small = node("area", window::kRecoveryArea);
    const WidgetNode notice = node("notice", "Notice");
    EXPECT_GT(small.rect.height, 0);
    EXPECT_LT(small.rect.height, 0.4F * 720);
    // Below the limit the area is as tall as its notice, to within one pixel.
    EXPECT_NEAR(small.rect.height, notice.rect.height, 1.0F);

    std::string longer;
    // Eighty sentences make a notice that cannot fit under the limit of 0.4 * 720 = 288 pixels.
    for (int i = 0; i < 80; ++i)
        longer += fmt::format("Line {} of a long explanation. ", i);
    app->notice = longer;
    frame();
    frame();
    const WidgetNode tall = node("area", window::kRecoveryArea);
    EXPECT_LE(tall.rect.height, std::floor(0.4F * 720));
    // The lower bound, 0.35 * 720 = 252, shows that the area grows close to its limit instead of
    // staying at the height it had for the short notice.
    EXPECT_GT(tall.rect.height, 0.35F * 720);
    // The notice keeps its full height: the limit applies to the area around it, not to the
    // notice's own layout.
    EXPECT_GT(node("notice", "Notice").rect.height, tall.rect.height);

    app->notice.clear();
    frame();
    // With nothing to tell, the area is not drawn at all, rather than drawn empty.
    EXPECT_FALSE(app->widgets.find("area", window::kRecoveryArea).has_value());
}

TEST_F(Layout, FailuresAndRefusalsShowOnlyForTheHomeThatConnected) {
    const std::string other = save_home("Other", 9).id;
    const std::string current = save_home("Current", 10).id;
    settle_header();
    // The rest of the test relies on the Home saved last being the selected one, so this is
    // checked first.
    ASSERT_EQ(app->connections.selected_id, current);
    const std::string failure = "Home is not responding. Check that your home host is running and connected.";
    // The failure is written straight into the hub, so no connection has to be tried. The status
    // itself names no Home; connecting_home_id tells whose it is.
    telemetry::set_connection_status(*app->service.hub, 4, failure);

    app->connecting_home_id = other;
    frame();
    EXPECT_FALSE(app->widgets.find("notice", "Notice").has_value());
    EXPECT_FALSE(app->widgets.find("area", window::kRecoveryArea).has_value());

    app->connecting_home_id = current;
    frame();
    frame();
    ASSERT_TRUE(app->widgets.find("notice", "Notice").has_value());
    EXPECT_EQ(node("notice", "Notice").value, failure);

    // A refusal of this Home takes the failure's place with its card.
    telemetry::set_connection_status(*app->service.hub, 4, "Home admission refused: password rejected",
                                     errors::HomeAdmissionRefusal(errors::HomeRefusalKind::PasswordRejected));
    frame();
    frame();
    EXPECT_FALSE(app->widgets.find("notice", "Notice").has_value());
    EXPECT_EQ(node("text", "Refusal headline").value, "The access password wasn't accepted");
    EXPECT_FALSE(app->widgets.find("text", "Refusal detail").has_value());
    WidgetNode action = node("button", "Enter access password");
    EXPECT_TRUE(action.enabled);

    // Greyed while a pairing task runs, live again once it ended.
    app->pairing.active_task->store(3);
    frame();
    EXPECT_FALSE(node("button", "Enter access password").enabled);
    app->pairing.active_task->store(0);
    frame();
    // The button is looked up again because the earlier node describes a frame drawn before the
    // task started and ended.
    action = node("button", "Enter access password");
    click(action);
    ASSERT_TRUE(app->password_prompt.has_value());
    EXPECT_EQ(app->password_prompt->home_id, current);

    // Another Home's refusal is not shown on this one.
    app->password_prompt.reset();
    // The refusal is still in the hub; only the Home it belongs to changes, so that alone must
    // hide the card.
    app->connecting_home_id = other;
    frame();
    EXPECT_FALSE(app->widgets.find("text", "Refusal headline").has_value());
}

TEST(RefusalCard, ExplanationsCarryTheirActionAndOptionalDetail) {
    connections::SavedHome home =
        connections::approved_home_record("Cabin", test_support::identity_text_of_seed(11), std::nullopt);
    telemetry::StatusSnapshot snapshot;
    // The snapshot is in the same phase the fixture test above publishes with its failures. The
    // cases then replace only its refusal.
    snapshot.phase = 4;
    struct Case {
        errors::HomeAdmissionRefusal refusal;
        std::string headline;
        bool detail;
        std::optional<control::HomeCardKind> action;
    };
    // An empty action means that the card offers no button. EnterPassword is not among these
    // cases, as the fixture test above covers it with a real click.
    const Case cases[] = {
        {errors::HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed),
         "This device was removed from this home", true, control::HomeCardKind::RequestRemoveHome},
        {errors::HomeAdmissionRefusal(errors::HomeRefusalKind::UnsupportedBackend), "This isn't a Korvane home host",
         false, control::HomeCardKind::AddHomeFor},
        {errors::HomeAdmissionRefusal(errors::HomeRefusalKind::AddressCapacity), "This home is full", false,
         control::HomeCardKind::Connect},
        {errors::HomeAdmissionRefusal(errors::HomeRefusalKind::UpdateRequired), "Update your Home device to connect",
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        snapshot.refusal = c.refusal;
        const auto explained = home_refusal_for(home, snapshot, home.id);
        ASSERT_TRUE(explained.has_value()) << c.headline;
        EXPECT_EQ(explained->home_id, home.id);
        EXPECT_EQ(explained->headline, c.headline);
        EXPECT_EQ(explained->detail.has_value(), c.detail) << c.headline;
        EXPECT_EQ(explained->action, c.action) << c.headline;
        // The same status of a connection to another Home explains nothing.
        EXPECT_FALSE(home_refusal_for(home, snapshot, std::string("other")).has_value()) << c.headline;
    }
    EXPECT_EQ(refusal_action_label(control::HomeCardKind::EnterPassword), "Enter access password");
    EXPECT_EQ(refusal_action_label(control::HomeCardKind::RequestRemoveHome), "Remove this home");
    EXPECT_EQ(refusal_action_label(control::HomeCardKind::AddHomeFor), "Add this home again");
    EXPECT_EQ(refusal_action_label(control::HomeCardKind::Connect), "Connect again");

    // A card without an action draws its texts only.
    test_support::HeadlessImGui imgui;
    window::WidgetRegistry widgets;
    // The fourth case, UpdateRequired, is the one whose action is empty.
    snapshot.refusal = cases[3].refusal;
    const auto explained = home_refusal_for(home, snapshot, home.id);
    std::optional<control::CardAction> chosen;
    imgui.frame([&] {
        widgets.begin_frame();
        ImGui::Begin("card");
        chosen = home_refusal_card(widgets, *explained, theme::light_palette(), true);
        ImGui::End();
    });
    EXPECT_FALSE(chosen.has_value());
    // Buttons are counted by role instead of looked up by label, so a button with an unexpected
    // label would be noticed too.
    int buttons = 0;
    for (const auto& drawn : widgets.nodes())
        buttons += drawn.role == "button";
    EXPECT_EQ(buttons, 0);
    EXPECT_TRUE(widgets.find("text", "Refusal body").has_value());
}

TEST_F(Layout, ThePasswordModalRefusesABadEntryAndSubmitsAGoodOne) {
    const std::string cabin = save_home("Cabin", 12, true).id;
    // For this Home, connecting opens the prompt first, and no run starts until a password has
    // been accepted.
    control::connect_selected_home(*app);
    ASSERT_TRUE(app->password_prompt.has_value());
    frame();
    frame();
    ASSERT_TRUE(app->widgets.find("modal", connections::kPasswordPromptModal).has_value());
    EXPECT_FALSE(node("button", "Save and connect").enabled);  // nothing typed

    // The text is put into the entry directly. The frame after it redraws the button as enabled
    // before the click; the \x01 is the control character that gets the entry refused.
    app->password_prompt->entered.assign("bad\x01");
    frame();
    click(node("button", "Save and connect"));
    ASSERT_TRUE(app->password_prompt.has_value());
    // A refused entry is emptied but the prompt stays open for another try. The error text needs
    // one more frame to be drawn.
    EXPECT_TRUE(app->password_prompt->entered.empty());
    frame();
    EXPECT_EQ(node("text", "Prompt error").value, "This access password is too long or contains control characters.");
    EXPECT_FALSE(slot_holds_run());

    app->password_prompt->entered.assign("good one");
    frame();
    click(node("button", "Save and connect"));
    EXPECT_FALSE(app->password_prompt.has_value());
    const auto* saved = connections::connections_entry_by_id(app->connections, cabin);
    ASSERT_NE(saved, nullptr);
    ASSERT_TRUE(std::holds_alternative<connections::PasswordSaved>(saved->access_password));
    // The accepted password starts a real run. It is stopped and waited for, so that it does not
    // go on in the background while the prompt is opened again.
    ASSERT_TRUE(reaches_phase(2));
    control::stop_vpn(app->service);
    ASSERT_TRUE(run_ended());

    // Escape dismisses a prompt without a result.
    control::open_password_prompt(*app, *saved);
    frame();
    frame();
    // The frames before this give the modal time to open, so that the key reaches it.
    imgui.press(test_support::kEscapeKey, [&] { frame::update_frame(*app, context); });
    EXPECT_FALSE(app->password_prompt.has_value());
}

TEST_F(Layout, SettingsSwitchesReduceMotionAndThisDevicesVisibility) {
    const std::string home = save_home("Flat", 13).id;
    settle_header();
    // Setting the tab directly keeps this test independent of the tab cells; 3 is the index of
    // Settings.
    app->tab = 3;
    frame();
    frame();
    EXPECT_EQ(node("checkbox", kReduceMotionLabel).value, "off");
    click(node("checkbox", kReduceMotionLabel));
    EXPECT_TRUE(app->reduce_motion);

    EXPECT_EQ(node("switch", "Visible to other devices").value, "on");
    click(node("switch", "Visible to other devices"));
    // One click has to reach both the running sharing service and the saved record of the Home. An
    // empty notice shows that no problem was reported on the way.
    EXPECT_EQ(app->notice, "");
    EXPECT_EQ(app->service.sharing->current_visibility(), sharing::kHidden);
    const auto* saved = connections::connections_entry_by_id(app->connections, home);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->home_client->sharing_visibility, home::SharingVisibility::hidden);
    // The switch was drawn before the change took hold, so another frame is needed to see its new
    // value.
    frame();
    EXPECT_EQ(node("switch", "Visible to other devices").value, "off");
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::navigation
