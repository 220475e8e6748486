// The connection card: its rules as tables (the connect button's state,
// icon and tooltip, the progress circle's target, the status line), and
// the card drawn on a real ImGui context without a display: what a click
// returns, what is disabled, the notes and a failed ring.
#include "mesh_vpn/ui/relay_status/connection_card.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::mesh_vpn::ui::relay_status {
namespace {

using widgets::IconKind;

// A missing home matters only in phases 0 and 4, where the button offers to add one; in phase 3 it
// reads Disconnecting either way. Pairing and a pending approval both block a new start, but a
// pending approval does not block cancelling in phase 1, while pairing does. In phase 2 the relay
// count only picks the icon.
TEST(ConnectionCardRules, TheConnectButtonFollowsPhaseBusyHomePairingAndPending) {
    struct Case {
        ConnectButtonInput input;
        bool enabled;
        std::string_view tooltip;
        IconKind icon;
        bool add_home;
    };
    // phase, relays, busy, has Home, pairing, pending
    const std::vector<Case> cases = {
        {{0, 0, false, false, false, false}, true, "Add a home", IconKind::House, true},
        {{0, 0, false, false, true, false}, false, "Add a home", IconKind::House, true},
        {{0, 0, false, false, false, true}, false, "Add a home", IconKind::House, true},
        {{0, 0, false, true, false, false}, true, "Connect", IconKind::Power, false},
        {{0, 0, false, true, true, false}, false, "Connect", IconKind::Power, false},
        {{0, 0, false, true, false, true}, false, "Connect", IconKind::Power, false},
        {{1, 0, true, true, false, false}, true, "Cancel connection", IconKind::Cross, false},
        {{1, 0, true, true, false, true}, true, "Cancel connection", IconKind::Cross, false},
        {{1, 0, true, true, true, false}, false, "Cancel connection", IconKind::Cross, false},
        {{2, 3, true, true, false, false}, true, "Disconnect", IconKind::PowerCheck, false},
        {{2, 0, true, true, false, false}, true, "Disconnect", IconKind::PowerOpen, false},
        {{3, 3, true, true, false, false}, false, "Disconnecting", IconKind::Power, false},
        {{3, 0, true, false, false, false}, false, "Disconnecting", IconKind::Power, false},
        {{4, 0, false, true, false, false}, true, "Connect", IconKind::Warning, false},
        {{4, 0, false, false, false, false}, true, "Add a home", IconKind::House, true},
    };
    for (const auto& c : cases) {
        const auto look = connect_button_look(c.input);
        // Spells out the row's inputs, since a failure inside the loop would otherwise not say
        // which row it belongs to.
        const std::string where = std::to_string(c.input.phase) + " busy " + std::to_string(c.input.busy) + " home " +
                                  std::to_string(c.input.has_home) + " pairing " +
                                  std::to_string(c.input.pairing_running) + " pending " +
                                  std::to_string(c.input.approved_pending);
        EXPECT_EQ(look.enabled, c.enabled) << where;
        EXPECT_EQ(look.tooltip, c.tooltip) << where;
        EXPECT_EQ(look.icon, c.icon) << where;
        // Only the choice between adding a home and the other action is checked here. The tests on
        // the drawn card name the action in full.
        EXPECT_EQ(std::holds_alternative<window::AddHome>(look.action), c.add_home) << where;
    }
}

TEST(ConnectionCardRules, ProgressStatusLineAndModeTexts) {
    struct Progress {
        std::uint8_t phase;
        std::uint64_t relays;
        float progress;
        bool visible;
        bool changing;
    };
    // In phase 1 the target goes from one third to two thirds once a relay is up, and phase 2
    // completes it. Phase 2 without relays falls back to one third and counts as changing again.
    // Phase 3 aims at 0 but stays visible, so the circle can be seen running down, while phase 4
    // hides it at once.
    for (const auto& c : std::vector<Progress>{{0, 0, 0, false, false},
                                               {1, 0, 1.0F / 3, true, true},
                                               {1, 2, 2.0F / 3, true, true},
                                               {2, 2, 1, true, false},
                                               {2, 0, 1.0F / 3, true, true},
                                               {3, 3, 0, true, true},
                                               {4, 3, 0, false, false}}) {
        const auto target = progress_target(c.phase, c.relays);
        EXPECT_FLOAT_EQ(target.progress, c.progress) << int(c.phase) << " " << c.relays;
        EXPECT_EQ(target.visible, c.visible) << int(c.phase) << " " << c.relays;
        EXPECT_EQ(target.changing, c.changing) << int(c.phase) << " " << c.relays;
    }
    const ModeTexts home = mode_texts(0);
    // Phase 2 reads as connected only with at least one relay, and with none it becomes
    // "Reconnecting". The mode's connected text stands alone, its action text follows the dot in
    // the other states, and phase 4 names no mode.
    EXPECT_EQ(connection_status_text(0, 0, home.action, home.connected), "Ready to connect \u00B7 Connect to home");
    EXPECT_EQ(connection_status_text(1, 3, home.action, home.connected), "Connecting \u00B7 Connect to home");
    EXPECT_EQ(connection_status_text(2, 0, home.action, home.connected), "Reconnecting \u00B7 Connect to home");
    EXPECT_EQ(connection_status_text(2, 1, home.action, home.connected), "Connected to home");
    EXPECT_EQ(connection_status_text(3, 1, "Use home internet", "Using home internet"),
              "Disconnecting \u00B7 Use home internet");
    EXPECT_EQ(connection_status_text(4, 1, home.action, home.connected), "The connection stopped");
    EXPECT_EQ(mode_texts(1).connected, "Using home internet");
    EXPECT_EQ(mode_texts(2).connected, "Connected via Standard VPN");

    connections::SavedHome saved;
    // The mode numbers are the ones mode_texts takes. A home without a client profile gives 2, the
    // Standard VPN texts, a default profile gives 0, and asking for home internet gives 1.
    EXPECT_EQ(home_connection_mode(saved), 2);
    saved.home_client = home::HomeClientProfile{};
    EXPECT_EQ(home_connection_mode(saved), 0);
    saved.home_client->requested_mode = home::HomeConnectionMode::home_internet;
    EXPECT_EQ(home_connection_mode(saved), 1);
}

TEST(ConnectionCardRules, AnimatedValuesMoveLinearlyAndJumpWithoutADuration) {
    AnimatedValue value;
    // The first call has no earlier value to move from, so it takes the target at once in spite of
    // the duration.
    EXPECT_FLOAT_EQ(animate_value(value, 0.5F, 10, 0.65), 0.5F);
    EXPECT_FLOAT_EQ(animate_value(value, 1.0F, 10, 0.65), 0.5F);
    // Half of the 0.65 s has passed, so the value is halfway from 0.5 to 1.0.
    EXPECT_NEAR(animate_value(value, 1.0F, 10.325, 0.65), 0.75F, 1e-5);
    // A new target mid-way starts from where the value is.
    EXPECT_NEAR(animate_value(value, 0.0F, 10.325, 0.65), 0.75F, 1e-5);
    // The new run also takes the full 0.65 s, from 0.75 down to 0, so half of it gives 0.375.
    EXPECT_NEAR(animate_value(value, 0.0F, 10.65, 0.65), 0.375F, 1e-5);
    // Long after the end the value rests on the target and does not run past it.
    EXPECT_FLOAT_EQ(animate_value(value, 0.0F, 20, 0.65), 0.0F);
    // With a duration of 0 the new target is reached in the same call, even though no time has
    // passed since the last one.
    EXPECT_FLOAT_EQ(animate_value(value, 1.0F, 20, 0), 1.0F);
}

// Holds what the card reads as plain members. A test sets them, draws a frame and then asks the
// widget registry what was shown. GoogleTest builds a new fixture for each test, so a poisoned
// ring or a changed phase does not leak into the next one.
class ConnectionCard : public ::testing::Test {
protected:
    // Fonts and theme need a live ImGui context. The members are built before this body runs, so
    // imgui_ already exists here. The default client profile gives the home mode 0, whose action
    // text is "Connect to home".
    ConnectionCard() {
        theme::install_fonts();
        theme::use_theme(styles_, false);
        home_.id = "h1";
        home_.name = "Cabin";
        home_.home_client = home::HomeClientProfile{};
    }

    // The closure captures the fixture, not its values, so it reads the members when the frame is
    // drawn. A test can change phase_ or pairing_ between frames and simply draw again.
    std::function<void()> draw() {
        return [this] {
            // Starts the registry afresh for this frame. The checks that a text is absent rely on
            // it, such as the one for "Cabin" after an earlier frame showed it.
            widgets_.begin_frame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 500));
            ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // The card gets a fixed time and no animations, so its frames differ only through the
            // members. Busy follows from the phase, true for 1 to 3, as in the rule table above.
            chosen_ = draw_connection_card({.widgets = widgets_,
                                            .palette = theme::light_palette(),
                                            .home = with_home_ ? &home_ : nullptr,
                                            .phase = phase_,
                                            .relay_count = relays_,
                                            .routes_suspended = suspended_,
                                            .ring = *ring_,
                                            .animations_allowed = false,
                                            .busy = phase_ >= 1 && phase_ <= 3,
                                            .pairing_running = pairing_,
                                            .now = 1.0,
                                            .repaint_after = {}});
            // chosen_ is overwritten with each frame drawn, so the action of a click is kept here
            // in case a later frame returns none.
            if (chosen_) last_chosen_ = chosen_;
            ImGui::End();
        };
    }
    // The button's place is known only after a frame has been drawn, so one is drawn first, and
    // the click then goes to the middle of the recorded rectangle. A failed ASSERT leaves this
    // helper only, and the calling test goes on.
    void click_button() {
        imgui_.frame(draw());
        const auto button = widgets_.find("button", expected_tooltip_);
        ASSERT_TRUE(button) << expected_tooltip_;
        // Forgets earlier clicks, so an action seen afterwards must come from this one.
        last_chosen_.reset();
        imgui_.click(button->rect.x + button->rect.width / 2, button->rect.y + button->rect.height / 2, draw());
    }
    // Searches by the widget's name. For the home's entry the name is "Cabin" and the status line
    // is its value, so the tests read that line through find.
    bool has_text(std::string_view text) const { return widgets_.find("text", text).has_value(); }

    // Declared first, so the ImGui context is created before the other members and destroyed after
    // them.
    test_support::HeadlessImGui imgui_{400, 500};
    theme::ThemeStyles styles_;
    widgets::WidgetRegistry widgets_;
    std::unique_ptr<relay_ring::RelayRing> ring_ = relay_ring::new_relay_ring({}, 0);
    connections::SavedHome home_;
    bool with_home_ = true;
    std::uint8_t phase_ = 0;
    std::uint64_t relays_ = 0;
    bool suspended_ = false;
    bool pairing_ = false;
    // The name click_button looks for. It has to match the phase and home set by the test, or the
    // button is not found.
    std::string expected_tooltip_ = "Connect";
    std::optional<window::CardAction> chosen_;
    std::optional<window::CardAction> last_chosen_;
};

TEST_F(ConnectionCard, AClickConnectsAHomeOrAddsOneAndPairingDisablesIt) {
    click_button();
    ASSERT_TRUE(last_chosen_);
    EXPECT_TRUE(std::holds_alternative<window::ConnectOrDisconnect>(*last_chosen_));
    EXPECT_EQ(widgets_.find("text", "Cabin")->value, "Ready to connect \u00B7 Connect to home");

    // Without a home the card passes a null pointer, which changes the action and drops the home's
    // name from the card.
    with_home_ = false;
    expected_tooltip_ = "Add a home";
    click_button();
    ASSERT_TRUE(last_chosen_);
    EXPECT_TRUE(std::holds_alternative<window::AddHome>(*last_chosen_));
    EXPECT_FALSE(has_text("Cabin"));

    with_home_ = true;
    pairing_ = true;
    expected_tooltip_ = "Connect";
    // The disabled button is still drawn and registered, so it is found and clicked, but no action
    // comes back.
    click_button();
    EXPECT_FALSE(last_chosen_);
    EXPECT_FALSE(widgets_.find("button", "Connect")->enabled);
    EXPECT_TRUE(has_text(kFinishPairingNote));
}

TEST_F(ConnectionCard, RunningShowsTheRingWithItsSummaryAndTheHomeNetworkNote) {
    phase_ = 2;
    relays_ = 3;
    suspended_ = true;
    expected_tooltip_ = "Disconnect";
    // The test never syncs the ring itself. Drawing the card does that from the phase and relay
    // count, which is why the summary below already counts three relays.
    click_button();
    ASSERT_TRUE(last_chosen_);
    EXPECT_TRUE(std::holds_alternative<window::ConnectOrDisconnect>(*last_chosen_));
    const auto ring =
        widgets_.find("ring", "Relay connection status: 3 connected, 0 connecting, 0 degraded, 0 failed, 0 offline");
    ASSERT_TRUE(ring);
    EXPECT_FLOAT_EQ(ring->rect.width, relay_ring::kRingSide);
    EXPECT_TRUE(has_text(kHomeNetworkNote));
    EXPECT_EQ(widgets_.find("text", "Cabin")->value, "Connected to home");
    ASSERT_TRUE(ring_->mesh);
    // 385 sections of 19 points make up one full background tube, 7315 vertices, so a larger count
    // shows that more than the background was drawn.
    EXPECT_GT(ring_->mesh->vertices.size(), 385U * 19U);

    // Stopping: the button waits, no note about the home network.
    phase_ = 3;
    imgui_.frame(draw());
    EXPECT_FALSE(widgets_.find("button", "Disconnecting")->enabled);
    EXPECT_FALSE(has_text(kHomeNetworkNote));
}

TEST_F(ConnectionCard, AFailedRingShowsItsTextAndLeavesTheButtonUsable) {
    // Poisoned before the first frame, so the card's own update of the ring fails and its error
    // text becomes the notice.
    ring_->table->poison();
    phase_ = 2;
    relays_ = 1;
    expected_tooltip_ = "Disconnect";
    click_button();
    const auto notice = widgets_.find("notice", "Notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->value, "relay ring update state is poisoned");
    // No ring is registered after the failure. The button takes its look from the phase and relay
    // count, not from the ring, so the user can still disconnect.
    EXPECT_FALSE(widgets_.find("ring", ring_->summary));
    ASSERT_TRUE(last_chosen_);
    EXPECT_TRUE(std::holds_alternative<window::ConnectOrDisconnect>(*last_chosen_));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::relay_status
