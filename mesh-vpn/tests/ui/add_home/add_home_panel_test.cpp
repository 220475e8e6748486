// The add-home panel: its texts byte for byte, the column rule, the code
// intake through the add-home text reader, the camera button's rule and the
// fields' limits, and every stage drawn on a real ImGui context without a
// display.
#include "mesh_vpn/ui/add_home/add_home_panel.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "support/test_identities.hpp"
#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

namespace korvane::mesh_vpn::ui::add_home {
namespace {

using pairing::home_code::HomeCodeInput;

// "\xE2\x80\xA6" is U+2026.
TEST(AddHomePanel, EveryTextByteForByte) {
    // Failed carries its own title and body, so this row checks that both come through unchanged
    // and that the line under them stays empty.
    const AddHomeStage failed = stages::Failed{"Code not recognized", "This is not a Korvane pairing code."};
    const struct {
        AddHomeStage stage;
        const char* title;
        const char* body;
        const char* line;
    } rows[] = {
        {stages::Entry{}, "Add a home",
         "On your home host, choose Add device to show a pairing code. You can pair while on your home Wi-Fi. A "
         "home with an access password gives you a connection code or its host identity instead.",
         ""},
        {stages::Scanning{}, "Scan your Home's QR code",
         "Hold the QR code from Add device in front of the camera. Your camera stays on this device.",
         "Scanning stops after one minute. For a pairing code, you will still confirm the matching codes on both "
         "devices."},
        {stages::Contacting{}, "Contacting your Home",
         "Opening an authenticated path through the private relay mesh\xE2\x80\xA6",
         "This usually takes a few seconds."},
        {stages::Verifying{}, "Verify your home", "Enter the 8-digit verification code shown on your home host.", ""},
        {stages::Registering{}, "Finishing pairing",
         "Your home is registering this device. No confirmation is needed on the host.",
         "Secure device registration is in progress\xE2\x80\xA6"},
        {stages::Checking{}, "Checking your home",
         "A host's public ID identifies the host; it is not a device-pairing code. Checking whether your home "
         "supports access with a password\xE2\x80\xA6",
         "This usually takes a few seconds."},
        {stages::PasswordEntry{}, "Enter the access password",
         "This home lets you connect with its access password. Korvane saves it on this computer in a file only "
         "your user account can open.",
         ""},
        {stages::Done{.paired = true, .host_identity = {}, .access_password = {}}, "Home paired",
         "This device is approved and ready to connect.", ""},
        {stages::Done{.paired = false, .host_identity = {}, .access_password = {}}, "Home added",
         "The access password worked. Korvane saved it on this computer in a file only your user account can open "
         "for your next connections.",
         ""},
        {failed, "Code not recognized", "This is not a Korvane pairing code.", ""},
    };
    // The title labels each trace, so a wrong text is reported with the stage it belongs to. The
    // two Done rows differ only in `paired`, which alone selects between "Home paired" and "Home
    // added".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const StageTexts texts = add_home_stage_texts(row.stage);
        EXPECT_EQ(texts.title, row.title);
        EXPECT_EQ(texts.body, row.body);
        EXPECT_EQ(texts.line, row.line);
    }
    // These texts do not depend on the stage, so they are compared directly instead of through
    // add_home_stage_texts.
    const struct {
        std::string_view text;
        const char* expected;
    } fixed[] = {
        {texts::kNameLabel, "Home name"},
        {texts::kNameHint, "e.g. Home"},
        {texts::kCodeLabel, "Pairing code, connection code or host identity"},
        {texts::kCodeHint, "Paste the code text or drop the QR image here"},
        {texts::kCameraButton, "Scan QR with camera"},
        {texts::kReleasingCamera, "Releasing the camera\xE2\x80\xA6"},
        {texts::kPasswordLabel, "Access password"},
        {texts::kFinishingShutdown, "Finishing secure pairing shutdown\xE2\x80\xA6"},
        {texts::kCodeNotRecognized, "Code not recognized"},
    };
    for (const auto& row : fixed)
        EXPECT_EQ(row.text, row.expected);
}

TEST(AddHomePanel, TheColumnIsTheWidthLess76AtMost430NeverNegative) {
    // The rule is the width less 76, held between 0 and 430. 506 − 76 = 430 is the first width to
    // reach the cap and 505 gives 429, while 30 would give −46 and becomes 0.
    const struct {
        float available, column;
    } rows[] = {{520, 430}, {506, 430}, {505, 429}, {400, 324}, {76, 0}, {30, 0}, {0, 0}, {-5, 0}};
    for (const auto& row : rows)
        EXPECT_FLOAT_EQ(add_home_column_width(row.available), row.column) << row.available;
}

// Stages are compared by their index in the AddHomeStage variant: 2 is Contacting, 5 is Checking
// and 8 is Failed. Reordering the alternatives breaks these rows even when the behaviour is
// unchanged.
TEST(AddHomePanel, TheCodeGoesThroughTheAddHomeReader) {
    const std::string host = test_support::identity_text_of_seed(7);
    const std::string pairing_code = *pairing::write_pairing_code(test_support::sample_invitation());
    const struct {
        std::string text;
        std::size_t stage;
        const char* message;
    } rows[] = {
        {"  " + host + "\n", 5, nullptr},  // Checking
        {pairing_code, 2, nullptr},        // Contacting
        {"CAAAAFJMSEE", 8, "This Korvane connection code is damaged. Copy or scan it again."},
        {"hello", 8, "This is not a Korvane pairing code or connection code."},
        {std::string(3'073, 'A'), 8, "This code is too long for a Korvane pairing code or connection code."},
    };
    for (const auto& row : rows) {
        // Twenty characters are enough to tell the rows apart and keep the 3,073-character row
        // from flooding the trace.
        SCOPED_TRACE(row.text.substr(0, 20));
        AddHomeView view;
        view.code_text = row.text;
        // Submitting reads `code_text`, moves the view to its next stage and returns the parsed
        // input. On a refusal it returns no value and leaves the reason in a Failed stage. The
        // first row also shows that spaces and a newline around an identity are tolerated.
        const auto parsed = submit_add_home_code(view);
        EXPECT_EQ(view.stage.index(), row.stage);
        EXPECT_EQ(parsed.has_value(), row.message == nullptr);
        // The guard matters because std::get throws when the variant holds another alternative,
        // and the accepted rows are not in Failed.
        if (row.message) {
            EXPECT_EQ(std::get<stages::Failed>(view.stage), (stages::Failed{"Code not recognized", row.message}));
        }
    }
    AddHomeView view;
    view.code_text = host;
    // The loop checks only that a value came back; this checks its content, a HostIdentity holding
    // the submitted text.
    EXPECT_EQ(submit_add_home_code(view), (HomeCodeInput{HomeCodeInput::HostIdentity{host}}));

    // A scanned or dropped text replaces the field only when it is a code.
    AddHomeView scanned;
    // One view takes both calls in this order: the refusal leaves an error for the later success
    // to clear. The success ends in Entry, not Contacting, so placing a code fills the field
    // without submitting it.
    scanned.stage = stages::Scanning{};
    scanned.code_text = "typed";
    EXPECT_FALSE(place_scanned_code(scanned, "not a code"));
    EXPECT_EQ(scanned.code_text, "typed");
    EXPECT_EQ(scanned.camera_error, "This is not a Korvane pairing code or connection code.");
    EXPECT_TRUE(place_scanned_code(scanned, pairing_code));
    EXPECT_EQ(scanned.code_text, pairing_code);
    EXPECT_FALSE(scanned.camera_error);
    EXPECT_TRUE(std::holds_alternative<stages::Entry>(scanned.stage));
}

// Draws the panel on a 520 by 720 headless ImGui and inspects the widgets it registers. A test
// runs a frame or a click with the callback from panel(), then looks nodes up by role and label.
class AddHomePanelFrames : public ::testing::Test {
protected:
    // `imgui_` is constructed before this body runs, so the fonts are installed with the headless
    // ImGui already in place.
    AddHomePanelFrames() : imgui_(520, 720) { theme::install_fonts(); }

    // The callback keeps references to the fixture and the view and a copy of the `action`
    // pointer, so all of them must outlive every frame it draws.
    std::function<void()> panel(AddHomeView& view, AddHomeAction* action = nullptr) {
        return [this, &view, action] {
            // Comes before any drawing, so that lookups after the frame describe this frame and
            // not widgets left from an earlier one.
            widgets_.begin_frame();
            // The window starts at the origin and fills the display, so widget rectangles can be
            // used directly as click positions.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(520, 720));
            ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            const AddHomeAction chosen = draw_add_home_panel(view, {widgets_, palette_, true});
            // None is not stored, so a later frame in which nothing was chosen cannot erase an
            // action already reported.
            if (action && chosen != AddHomeAction::None) *action = chosen;
            ImGui::End();
        };
    }
    // A missing widget is recorded as a failure but does not end the test: the caller gets a
    // default node and its later expectations still run.
    window::WidgetNode node(std::string_view role, std::string_view label) {
        auto found = widgets_.find(role, label);
        EXPECT_TRUE(found) << role << " " << label;
        return found.value_or(window::WidgetNode{});
    }

    test_support::HeadlessImGui imgui_;
    window::WidgetRegistry widgets_;
    const theme::Palette palette_ = theme::light_palette();
};

TEST_F(AddHomePanelFrames, EveryStageDrawsItsHeadingInTheColumn) {
    pairing::PairingComparison comparison;
    comparison.code = "04817263";
    const AddHomeStage all[] = {stages::Entry{},
                                stages::Scanning{},
                                stages::Contacting{},
                                stages::Verifying{comparison},
                                stages::Registering{},
                                stages::Checking{},
                                stages::PasswordEntry{"host", std::nullopt},
                                stages::Done{.paired = true, .host_identity = {}, .access_password = {}},
                                stages::Done{.paired = false, .host_identity = {}, .access_password = {}},
                                stages::Failed{"Pairing failed", "The Home declined."}};
    // A new view for each stage keeps text and errors from one stage out of the next.
    for (const auto& stage : all) {
        AddHomeView view;
        view.home_name = "Cabin";
        view.stage = stage;
        imgui_.frame(panel(view));
        const StageTexts texts = add_home_stage_texts(stage);
        SCOPED_TRACE(texts.title);
        // The heading node carries the title as its label and the body as its value, so one lookup
        // covers both texts.
        const auto heading = node("heading", texts.title);
        EXPECT_EQ(heading.value, texts.body);
        // 520 − 76 is more than 430: the column is 430 wide, centred.
        EXPECT_GE(heading.rect.x, (520 - 430) / 2.0F - 1);
        // The column spans 45 to 475, and one pixel of rounding is allowed on either side, so the
        // right edge may reach 476.
        EXPECT_LE(heading.rect.x + heading.rect.width, (520 + 430) / 2.0F + 1);
        // Scanning has a line too but is left out of the check for a "progress" node. The call is
        // made only for the expectation inside node().
        if (!texts.line.empty() && !std::holds_alternative<stages::Scanning>(stage)) node("progress", texts.line);
    }
}

TEST_F(AddHomePanelFrames, TheCameraButtonWaitsForTasksAndTheReleasedCamera) {
    AddHomeView view;
    view.camera_error = "No camera was found.";
    imgui_.frame(panel(view));
    EXPECT_TRUE(node("button", texts::kCameraButton).enabled);
    EXPECT_TRUE(node("error", "No camera was found.").enabled);

    // A nonzero generation stands for a task still running. It goes back to 0 below so that the
    // camera is the only thing left to disable the button.
    view.tasks.current_generation->store(3);
    imgui_.frame(panel(view));
    EXPECT_FALSE(node("button", texts::kCameraButton).enabled);
    view.tasks.current_generation->store(0);

    view.camera = std::make_shared<CameraTaskState>();
    view.camera->releasing = true;
    imgui_.frame(panel(view));
    EXPECT_FALSE(node("button", texts::kCameraButton).enabled);
    EXPECT_TRUE(widgets_.find("text", texts::kReleasingCamera));

    // Disabled, a click does nothing.
    AddHomeAction action = AddHomeAction::None;
    auto button = node("button", texts::kCameraButton);
    // The rectangle comes from the frame just drawn, and 10 pixels in from its corner lands on the
    // button.
    imgui_.click(button.rect.x + 10, button.rect.y + 10, panel(view, &action));
    EXPECT_EQ(action, AddHomeAction::None);
    EXPECT_TRUE(std::holds_alternative<stages::Entry>(view.stage));

    {
        // The inner scope drops the lock before the next frame, which is drawn on this same thread
        // and could otherwise block if it takes the mutex.
        const std::lock_guard lock(view.camera->mutex);
        view.camera->releasing = false;
    }
    imgui_.frame(panel(view, &action));
    // Looked up again because the node is a copy: the earlier one still holds the disabled state
    // and the old position.
    button = node("button", texts::kCameraButton);
    imgui_.click(button.rect.x + 10, button.rect.y + 10, panel(view, &action));
    EXPECT_EQ(action, AddHomeAction::StartCamera);
    EXPECT_TRUE(std::holds_alternative<stages::Scanning>(view.stage));
    // Starting the camera also clears the error set at the top of the test, and the released
    // camera's state is no longer held.
    EXPECT_FALSE(view.camera_error);
    EXPECT_FALSE(view.camera);
}

TEST_F(AddHomePanelFrames, TheFieldsStopAtTheirLimits) {
    const struct {
        const char* field;
        std::size_t limit;
        // A pointer to member lets the same steps run against either text of the view.
        std::string AddHomeView::*text;
    } rows[] = {{"home-code", kCodeCharacters, &AddHomeView::code_text},
                {"home-name", kHomeNameCharacters, &AddHomeView::home_name}};
    // The limits count characters, not bytes. The starting text has limit − 1 characters but
    // already limit bytes, so a byte count would refuse the "x" that must still fit.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        AddHomeView view;
        // One short of the limit, with a two-byte character to count as one.
        view.*row.text = std::string(row.limit - 2, 'A') + "\xC3\xA9";
        imgui_.frame(panel(view));
        const auto field = node("field", row.field);
        // Clicking near the lower right corner focuses the field with the caret after the text,
        // which is why the "x" is expected at the end.
        imgui_.click(field.rect.x + field.rect.width - 8, field.rect.y + field.rect.height - 8, panel(view));
        // Three characters are queued with room for one: "x" is kept, "yz" is dropped.
        ImGui::GetIO().AddInputCharactersUTF8("xyz");
        imgui_.frame(panel(view));
        imgui_.frame(panel(view));
        // The field's node reports the character count as its value, not the text, so the text is
        // checked separately in the view.
        EXPECT_EQ(node("field", row.field).value, std::to_string(row.limit));
        EXPECT_EQ(view.*row.text, std::string(row.limit - 2, 'A') + "\xC3\xA9x");
        ImGui::GetIO().AddInputCharactersUTF8("more");
        imgui_.frame(panel(view));
        EXPECT_EQ(view.*row.text, std::string(row.limit - 2, 'A') + "\xC3\xA9x");
        // ImGui keeps its own buffer for the field being edited, so focus must be gone before the
        // next row brings a new view.
        imgui_.click(2, 710, panel(view));  // let go of the field
    }
}

TEST_F(AddHomePanelFrames, AFailureWithATaskStillRunningSaysSoUntilItEnds) {
    AddHomeView view;
    view.stage = stages::Failed{"Pairing failed", "The Home declined."};
    // The stage stays Failed in both frames; only the generation changes, so it alone decides
    // whether the shutdown text is shown.
    view.tasks.current_generation->store(2);
    imgui_.frame(panel(view));
    EXPECT_TRUE(widgets_.find("text", texts::kFinishingShutdown));
    view.tasks.current_generation->store(0);
    imgui_.frame(panel(view));
    EXPECT_FALSE(widgets_.find("text", texts::kFinishingShutdown));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::add_home
