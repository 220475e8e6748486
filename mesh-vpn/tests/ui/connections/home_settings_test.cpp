// The Home settings dialog: its save checks (MTU texts, names, the access
// password rule counted in bytes), the MTU field's digit filter typed in a
// headless ImGui context, its close rule, which sections a Home shows, and
// what saving a Home does to the real encrypted password store.
#include "mesh_vpn/ui/connections/home_settings.hpp"
#include "mesh_vpn/ui/connections/access_password.hpp"

#include "mesh_vpn/storage/file_reading.hpp"
#include "mesh_vpn/storage/home_access_key.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "ui/support/window_app.hpp"

#include <imgui_internal.h>

#include <fstream>

namespace korvane::mesh_vpn::ui::connections {
namespace {

namespace fs = std::filesystem;
using test_support::identity_text_of_seed;

// No two calls in these tests pass the same seed, so a Home saved by one case isn't built on the
// identity text of another.
SavedHome home_named(std::string_view name, std::uint8_t seed) {
    return approved_home_record(name, identity_text_of_seed(seed), std::nullopt);
}

// `times` counts pieces, not bytes. "é" takes two bytes in UTF-8, so 129 of them make 258 bytes
// and 128 make 256, while 256 times "a" is also 256. The password cases rest on this difference.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// Each case edits a fresh form for the same Home and runs the save checks on it. The checks hand
// back either a message or a changed copy of the record, so the test looks at the copy for the
// result and at the form to see that it wasn't touched.
TEST(HomeSettingsChecks, RunInOrderOnTheFormsCopy) {
    const SavedHome cabin = home_named("Cabin", 21);
    const SavedHome barn = home_named("Barn", 22);
    // The map goes from a name's key to the id of the Home holding it. Cabin is in it too: "CABIN"
    // passes because the entry it meets carries Cabin's own id, while "bARN" meets Barn's id and
    // is refused as a duplicate.
    const config::SavedHomeNames names{{config::home_name_key(cabin.name), cabin.id},
                                       {config::home_name_key(barn.name), barn.id}};
    // The same message comes back in two forms. Text that gives no 16-bit number ("", "++1400",
    // "65536") yields it bare. A number that parses but is out of range (1279, 1501) yields it
    // behind "configuration error: ".
    const std::string mtu_error = "MTU must be 1280–1500";
    const std::string refused = "This access password is too long or contains control characters.";
    struct Case {
        std::string mtu;
        std::string name;
        std::string password;
        // The message, or empty for a record that passes.
        std::string error;
        // Left at 0 for refused cases, where the loop moves on before reading it.
        std::uint16_t mtu_saved = 0;
        std::string name_saved;
    };
    // The names show that surrounding blanks are trimmed before the length check: "  Loft \t" is
    // saved as "Loft", and four spaces count as an empty name. Among the passwords, the bytes C2
    // 85 are one control character beyond ASCII, so a check of single bytes below 0x20 would miss
    // it. Length is refused at 258 bytes and accepted at 256, however many characters those bytes
    // make.
    const Case cases[] = {
        {"", "Cabin", "", mtu_error, 0, {}},
        {"+", "Cabin", "", mtu_error, 0, {}},
        {"-", "Cabin", "", mtu_error, 0, {}},
        {"1279", "Cabin", "", "configuration error: " + mtu_error, 0, {}},
        {"1280", "Cabin", "", "", 1280, "Cabin"},
        {"1500", "Cabin", "", "", 1500, "Cabin"},
        {"1501", "Cabin", "", "configuration error: " + mtu_error, 0, {}},
        {"65536", "Cabin", "", mtu_error, 0, {}},
        {"+1400", "Cabin", "", "", 1400, "Cabin"},
        {"++1400", "Cabin", "", mtu_error, 0, {}},
        {"1500", "    ", "", "configuration error: home name must be 1–48 printable characters", 0, {}},
        {"1500", "bARN", "", "Home names must be unique", 0, {}},
        {"1500", "CABIN", "", "", 1500, "CABIN"},
        {"1500", "  Loft \t", "", "", 1500, "Loft"},
        // The password comes first: its refusal hides the MTU's.
        {"", "Cabin", "tab\there", refused, 0, {}},
        {"1500", "Cabin", "next\xC2\x85line", refused, 0, {}},
        {"1500", "Cabin", "del\x7f", refused, 0, {}},
        {"1500", "Cabin", repeated("é", 129), refused, 0, {}},
        {"1500", "Cabin", repeated("a", 256), "", 1500, "Cabin"},
        {"1500", "Cabin", repeated("é", 128), "", 1500, "Cabin"},
        {"1500", "Cabin", "Grüße aus Köln", "", 1500, "Cabin"},
    };
    for (const Case& c : cases) {
        HomeSettingsForm form = new_home_settings_edit(cabin);
        EXPECT_EQ(form.mtu_text, "1500");
        form.mtu_text = c.mtu;
        form.home.name = c.name;
        form.new_password.assign(c.password);
        const auto checked = check_home_settings(form, names);
        // The password enters the label by its byte count, so a failure prints 258 and not 129
        // repeated characters.
        const std::string label = c.mtu + " / " + c.name + " / " + std::to_string(c.password.size());
        if (!c.error.empty()) {
            ASSERT_FALSE(checked.has_value()) << label;
            EXPECT_EQ(checked.error(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(checked.has_value()) << label << ": " << checked.error();
        EXPECT_EQ(checked->mtu, c.mtu_saved) << label;
        EXPECT_EQ(checked->name, c.name_saved) << label;
        const auto* saved = std::get_if<PasswordSaved>(&checked->access_password);
        // An empty field leaves the password unsaved and the Home's access as paired. A typed one
        // is carried in the checked record and also switches the access to password, so the two
        // must change together.
        if (c.password.empty()) {
            EXPECT_TRUE(std::holds_alternative<PasswordNotSaved>(checked->access_password)) << label;
            EXPECT_EQ(checked->home_client->access, home::HomeClientAccess::paired) << label;
        } else {
            ASSERT_NE(saved, nullptr) << label;
            EXPECT_EQ(saved->text.view(), c.password) << label;
            EXPECT_EQ(checked->home_client->access, home::HomeClientAccess::password) << label;
        }
        // The form itself is left as it was.
        EXPECT_EQ(form.home.name, c.name) << label;
    }
}

// Parsing is kept apart from the range check: 65535 and "+0" are both valid results here, though
// neither lies within 1280–1500. What fails is a sign without digits, a minus, a blank between
// digits, or a value above 65535.
TEST(HomeSettingsChecks, ParseTheMtuWithOneLeadingPlus) {
    const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"+0", 0},
        {"1 2", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parse_mtu_text(text), value) << text;
    EXPECT_EQ(strict_dns_explanation(false, home::HomeConnectionMode::home_only),
              "Use this network's DNS. Home filtering and local names may not work.");
    home::HomeClientProfile client;
    // The two flags are set to opposite values so that reading the wrong one fails the test. The
    // flag returned follows `requested_mode`: true before the switch to home internet, false after
    // it, with the preferences themselves unchanged.
    client.dns_preferences = {.home_only_strict = true, .home_internet_strict = false};
    EXPECT_TRUE(strict_dns_flag(client));
    client.requested_mode = home::HomeConnectionMode::home_internet;
    EXPECT_FALSE(strict_dns_flag(client));
}

// The dialog alone in a headless ImGui context, its outcome kept.
class HomeSettingsDialog : public ::testing::Test {
protected:
    // The members are built before this body runs, so `imgui` is already there when the fonts are
    // installed.
    HomeSettingsDialog() { theme::install_fonts(); }
    // Draws one frame of the dialog, or nothing but the registry's frame start once the form is
    // gone. The helpers below all pass through here, so whichever of them makes the dialog close,
    // the result ends up in `finished`.
    void draw() {
        widgets.begin_frame();
        if (!form) return;
        outcome = show_home_settings_window(widgets, *form, theme::light_palette(), names);
        if (!std::holds_alternative<SettingsOpen>(outcome)) {
            // The outcome is moved out and the form dropped after the window call has returned,
            // since that call works on a reference to the form. Later frames then return early and
            // can't overwrite the result. Tests read `finished`, because `outcome` has been moved
            // from.
            finished = std::move(outcome);
            form.reset();
        }
    }
    void frame() {
        imgui.frame([&] { draw(); });
    }
    // Aims at the centre of the rectangle the registry holds for the widget, so the widget must
    // have been drawn before. The assertion leaves this helper only: after a failed lookup the
    // calling test goes on.
    void click(std::string_view role, std::string_view label) {
        const auto node = widgets.find(role, label);
        ASSERT_TRUE(node.has_value()) << role << " " << label;
        imgui.click(node->rect.x + node->rect.width / 2, node->rect.y + node->rect.height / 2, [&] { draw(); });
    }
    // Sends one byte per frame, so the text must be ASCII: a character of several bytes would be
    // split over frames.
    void type(std::string_view characters) {
        for (const char c : characters) {
            const char one[2] = {c, 0};
            ImGui::GetIO().AddInputCharactersUTF8(one);
            frame();
        }
    }
    // Can be called repeatedly in one test. It replaces the form and clears `finished` before the
    // first frame, so a result from an earlier dialog can't be taken for the new one's.
    void open(const SavedHome& home) {
        form.emplace(new_home_settings_edit(home));
        finished.reset();
        // A modal that sizes itself to its content settles in a few frames.
        for (int i = 0; i < 4; ++i)
            frame();
    }

    // Declared first, so it is built before the other members and destroyed after them.
    test_support::HeadlessImGui imgui;
    widgets::WidgetRegistry widgets;
    config::SavedHomeNames names;
    // Has a value exactly as long as the dialog is open; `draw` empties it on closing.
    std::optional<HomeSettingsForm> form;
    HomeSettingsOutcome outcome;
    // Empty while the dialog is open, then the outcome that closed it.
    std::optional<HomeSettingsOutcome> finished;
};

TEST_F(HomeSettingsDialog, TheMtuFieldKeepsFourDigitsOnly) {
    open(home_named("Cabin", 23));
    click("link", "Show device settings");
    frame();
    ASSERT_TRUE(widgets.find("link", "Hide device settings").has_value());
    // The form starts with "1500", which already fills the four digits, so no typed digit would be
    // taken. It is emptied before the field is clicked, because during an edit ImGui works on its
    // own copy of the text.
    form->mtu_text.clear();
    frame();
    click("field", "MTU");
    // The filter drops "a" and "x" and keeps 1, 2, 8 and 0. The field is then full, so the "5"
    // typed next changes nothing.
    type("12a8x0");
    EXPECT_EQ(form->mtu_text, "1280");
    type("5");
    EXPECT_EQ(form->mtu_text, "1280");
    EXPECT_EQ(widgets.find("field", "MTU")->value, "1280");

    // Saving with an empty field shows the MTU message and keeps the dialog
    // (the field let go first: while it is edited ImGui's copy rules).
    click("heading", "Home settings");
    form->mtu_text.clear();
    click("button", "Save");
    // A refused save reports the dialog as still open, so `draw` keeps the form, and the message
    // is stored in it.
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->error, "MTU must be 1280–1500");
    // The click that set the error may have drawn the text part of the dialog already, so one more
    // frame is run before the registry is asked for the message.
    frame();
    EXPECT_EQ(widgets.find("text", "Settings error")->value, "MTU must be 1280–1500");
    form->mtu_text = "1400";
    click("button", "Save");
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(std::holds_alternative<SettingsSaved>(*finished));
    EXPECT_EQ(std::get<SettingsSaved>(*finished).home.mtu, 1400);
}

// Each way out closes the dialog and drops its form, so it is opened again before the next one is
// tried. Removal has an outcome of its own that carries the Home, and this dialog does no removing
// itself.
TEST_F(HomeSettingsDialog, EscapeABackdropClickAndCancelCloseWithoutSaving) {
    const SavedHome cabin = home_named("Cabin", 24);
    open(cabin);
    imgui.press(test_support::kEscapeKey, [&] { draw(); });
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(std::holds_alternative<SettingsCancelled>(*finished));

    open(cabin);
    // A point close to the top left corner of the display, outside the dialog.
    imgui.click(4, 4, [&] { draw(); });
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(std::holds_alternative<SettingsCancelled>(*finished));

    open(cabin);
    click("button", "Cancel");
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(std::holds_alternative<SettingsCancelled>(*finished));

    open(cabin);
    click("button", "Remove home");
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(std::holds_alternative<SettingsRemove>(*finished));
    EXPECT_EQ(std::get<SettingsRemove>(*finished).home.id, cabin.id);

    // A click inside the dialog closes nothing.
    open(cabin);
    const auto heading = widgets.find("heading", "Home settings");
    ASSERT_TRUE(heading.has_value());
    imgui.click(heading->rect.x + 2, heading->rect.y + 2, [&] { draw(); });
    EXPECT_FALSE(finished.has_value());
}

// The sections follow from the record. Without `home_client` there is no mode switch, no DNS check
// box and no password field. With it, the password field depends on the access being password, and
// the link to clear it on a password being saved.
TEST_F(HomeSettingsDialog, ShowsTheSectionsItsHomeHas) {
    SavedHome paired = home_named("Cabin", 25);
    open(paired);
    EXPECT_TRUE(widgets.find("segment", "Connect to home").has_value());
    EXPECT_TRUE(widgets.find("checkbox", "Strict home DNS").has_value());
    EXPECT_FALSE(widgets.find("password", "Access password").has_value());

    // Switching the mode switches the flag the check box shows; both stay.
    paired.home_client->dns_preferences = {.home_only_strict = true, .home_internet_strict = false};
    open(paired);
    EXPECT_EQ(widgets.find("checkbox", "Strict home DNS")->value, "on");
    click("segment", "Use home internet");
    // The click changes the mode in the form; this frame lets the registry show the check box for
    // the new mode.
    frame();
    EXPECT_EQ(form->home.home_client->requested_mode, home::HomeConnectionMode::home_internet);
    EXPECT_EQ(widgets.find("checkbox", "Strict home DNS")->value, "off");
    EXPECT_EQ(form->home.home_client->dns_preferences,
              (home::HomeDnsPreferences{.home_only_strict = true, .home_internet_strict = false}));

    SavedHome locked = home_named("Loft", 26);
    locked.home_client->access = home::HomeClientAccess::password;
    open(locked);
    ASSERT_TRUE(widgets.find("password", "Access password").has_value());
    EXPECT_FALSE(widgets.find("link", "Clear saved password").has_value());  // nothing saved

    SavedHome legacy = home_named("Shed", 27);
    legacy.home_client.reset();
    open(legacy);
    EXPECT_TRUE(widgets.find("field", "Home name").has_value());
    EXPECT_TRUE(widgets.find("link", "Show device settings").has_value());
    EXPECT_TRUE(widgets.find("button", "Save").has_value());
    EXPECT_FALSE(widgets.find("segment", "Connect to home").has_value());
    EXPECT_FALSE(widgets.find("checkbox", "Strict home DNS").has_value());
    EXPECT_FALSE(widgets.find("password", "Access password").has_value());
}

// Saving Homes through the window against the real encrypted store.
class HomePasswordStore : public test_support::WindowAppTest {
protected:
    // The result is dereferenced unchecked, so the id must be one that a profile path can be
    // formed from.
    fs::path profile_of(const std::string& id) const {
        return *connection_profile_path(app->connections.connections_dir, id);
    }
    fs::path record_of(const std::string& id) const {
        return storage::home_access_secret_paths(app->connections.app_dir, profile_of(id))->record;
    }
    // Returns the file as stored, still encrypted, and opens it in binary mode so that two
    // readings can be compared byte for byte. A file that can't be opened counts as no record.
    std::optional<std::string> record_bytes(const std::string& id) const {
        std::ifstream in(record_of(id), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void store(const std::string& id, std::string_view password) {
        ASSERT_TRUE(storage::store_home_access_password(app->connections.app_dir, profile_of(id),
                                                        config::SecretText(password)));
    }
    // A record that is there but does not decrypt: another Home's record
    // under this Home's name.
    void store_undecryptable(const std::string& id) {
        // The other record is written first and then copied over. The target's directory may not
        // exist yet if nothing was stored for this Home, and an existing record is replaced. The
        // last check wants loading to fail with an error, which is different from loading
        // successfully and finding no password.
        const std::string other = config::new_connection_id();
        store(other, "someone else's");
        fs::create_directories(record_of(id).parent_path());
        fs::copy_file(record_of(other), record_of(id), fs::copy_options::overwrite_existing);
        ASSERT_FALSE(storage::load_home_access_password(app->connections.app_dir, profile_of(id)));
    }
};

// A record survives saving only for a Home with `home_client` and password access. There a typed
// password is written, even over a record that doesn't decrypt, and an unreadable one is left as
// it is. A missing client, paired access or an unsaved password each remove the record, whatever
// it held.
TEST_F(HomePasswordStore, SavingAHomeWritesClearsOrKeepsItsRecordAsItsStateAsks) {
    enum class Before : std::uint8_t { Absent, Present, Undecryptable };
    enum class After : std::uint8_t { Nothing, Password, Unchanged };
    struct Case {
        const char* name;
        bool home_client;
        AccessPasswordState state;
        home::HomeClientAccess access;
        Before before;
        After after;
    };
    const auto saved = [] { return AccessPasswordState{PasswordSaved{config::SecretText("typed pass 1")}}; };
    const Case cases[] = {
        {"Nobody", false, saved(), home::HomeClientAccess::password, Before::Present, After::Nothing},
        {"Unsaved", true, PasswordNotSaved{}, home::HomeClientAccess::password, Before::Present, After::Nothing},
        {"Written", true, saved(), home::HomeClientAccess::password, Before::Absent, After::Password},
        {"Replaced", true, saved(), home::HomeClientAccess::password, Before::Undecryptable, After::Password},
        {"Paired", true, saved(), home::HomeClientAccess::paired, Before::Present, After::Nothing},
        {"Kept", true, PasswordUnreadable{}, home::HomeClientAccess::password, Before::Undecryptable, After::Unchanged},
        {"Dropped", true, PasswordUnreadable{}, home::HomeClientAccess::paired, Before::Undecryptable, After::Nothing},
    };
    std::uint8_t seed = 30;
    for (const Case& c : cases) {
        SavedHome home = home_named(c.name, seed++);
        home.access_password = c.state;
        if (c.home_client) {
            home.home_client->access = c.access;
        } else {
            home.home_client.reset();
        }
        if (c.before == Before::Present) store(home.id, "stored before");
        if (c.before == Before::Undecryptable) store_undecryptable(home.id);
        // Taken after the starting record is in place and before saving, so that the "Kept" case
        // can show the same bytes afterwards. For "Written" it is empty.
        const auto bytes_before = record_bytes(home.id);
        auto config = client_request(seed);
        const auto applied = connections::save_home(app->connections, home, config);
        ASSERT_TRUE(applied) << c.name << ": " << errors::to_string(applied.error());
        const auto loaded = storage::load_home_access_password(app->connections.app_dir, profile_of(home.id));
        switch (c.after) {
            case After::Nothing: EXPECT_FALSE(record_bytes(home.id).has_value()) << c.name; break;
            case After::Password:
                // Two questions in one: the outer value says that loading worked, the inner one
                // that there was a password to load.
                ASSERT_TRUE(loaded && *loaded) << c.name;
                EXPECT_EQ((*loaded)->view(), "typed pass 1") << c.name;
                // The typed text must not appear in the file, which shows that the record isn't
                // stored as plain text.
                EXPECT_EQ(record_bytes(home.id)->find("typed pass 1"), std::string::npos) << c.name;
                break;
            case After::Unchanged: EXPECT_EQ(record_bytes(home.id), bytes_before) << c.name; break;
        }
    }
}

// The link changes the form alone. The first round cancels and finds the file's bytes and the
// listed Home as before; the second saves and finds both without the password.
TEST_F(HomePasswordStore, ClearingASavedPasswordTakesEffectOnlyWithSave) {
    const std::string id = save_home("Cabin", 40, true, "kept secret").id;
    const auto stored = record_bytes(id);
    ASSERT_TRUE(stored.has_value());
    // Opens the dialog and clears the password in the form, leaving the choice of button to the
    // caller. It needs a saved password, since the link isn't shown without one. That it works a
    // second time shows that cancelling threw the first clearing away.
    const auto open_settings = [&] {
        control::handle_home_action(*app, control::OpenHomeSettings{id});
        for (int i = 0; i < 4; ++i)
            frame();
        ASSERT_TRUE(app->widgets.find("modal", kHomeSettingsModal).has_value());
        EXPECT_EQ(app->widgets.find("password", "Access password")->label, "Access password");
        click(*app->widgets.find("link", "Clear saved password"));
        ASSERT_TRUE(app->connections.settings_form.has_value());
        EXPECT_TRUE(std::holds_alternative<PasswordNotSaved>(app->connections.settings_form->home.access_password));
    };
    open_settings();
    click(*app->widgets.find("button", "Cancel"));
    EXPECT_FALSE(app->connections.settings_form.has_value());
    EXPECT_EQ(record_bytes(id), stored);
    EXPECT_TRUE(std::holds_alternative<PasswordSaved>(connections_entry_by_id(app->connections, id)->access_password));

    open_settings();
    click(*app->widgets.find("button", "Save"));
    EXPECT_FALSE(app->connections.settings_form.has_value());
    EXPECT_FALSE(record_bytes(id).has_value());
    EXPECT_TRUE(
        std::holds_alternative<PasswordNotSaved>(connections_entry_by_id(app->connections, id)->access_password));
}

// The field limits characters and the check limits bytes, so a text can fit the field and still be
// refused: 129 times "é" is within 256 characters but takes 258 bytes. Submitting empties the
// field in either case; what differs is whether an error stays behind or the password goes out in
// the outcome.
TEST(AccessPasswordPrompt, ARefusedEntryEmptiesTheFieldAndKeepsTheError) {
    window::PasswordPrompt prompt;
    prompt.home_id = "id";
    prompt.entered.assign(repeated("é", 129));
    EXPECT_EQ(prompt.entered.size(), 258U);  // the field takes it: 129 characters
    auto outcome = submit_password_prompt(prompt);
    EXPECT_TRUE(std::holds_alternative<window::PromptStillOpen>(outcome));
    EXPECT_TRUE(prompt.entered.empty());
    EXPECT_EQ(prompt.error, password_texts::kRefused);

    // The field holds 256 characters at most.
    prompt.entered.assign(repeated("a", 257));
    // The 257th "a" is cut off on assignment. The remaining 256 bytes are exactly the longest
    // password the check accepts, and this success also clears the error left by the refusal
    // above.
    EXPECT_EQ(prompt.entered.size(), 256U);
    outcome = submit_password_prompt(prompt);
    ASSERT_TRUE(std::holds_alternative<window::PromptSubmitted>(outcome));
    EXPECT_EQ(std::get<window::PromptSubmitted>(outcome).password.view(), repeated("a", 256));
    EXPECT_TRUE(prompt.error.empty());
    EXPECT_TRUE(prompt.entered.empty());

    EXPECT_EQ(access_password_explanation(PasswordUnreadable{}), password_texts::kUnreadable);
    EXPECT_EQ(access_password_explanation(PasswordNotSaved{}), password_texts::kNotSaved);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connections

namespace korvane::mesh_vpn::ui::connections {
namespace {

class HomeDialogsInTheFrame : public test_support::WindowAppTest {
protected:
    // Gives a newly opened modal the same four frames to settle as the fixture for the settings
    // dialog does, so that clicks land where its widgets finally are.
    void settle() {
        for (int i = 0; i < 4; ++i)
            frame();
    }
};

// A request only opens the question. Escape and Cancel, one per pass of the loop, both drop the
// pending removal and keep Barn listed. The third request is confirmed with the button, and Cabin
// is there to show that no other Home goes with it.
TEST_F(HomeDialogsInTheFrame, TheRemovalConfirmationRemovesOnlyOnItsButton) {
    const std::string barn = save_home("Barn", 41).id;
    const std::string cabin = save_home("Cabin", 42).id;
    for (const bool escape : {true, false}) {
        control::handle_home_action(*app, control::RequestRemoveHome{barn});
        settle();
        ASSERT_TRUE(app->widgets.find("modal", "remove-home").has_value());
        EXPECT_EQ(app->widgets.find("heading", "Remove this Home?")->value, "Barn");
        if (escape) {
            // The press is given the whole window's frame function, as Escape has to reach the
            // modal through the app's normal frame.
            imgui.press(test_support::kEscapeKey, [&] { frame::update_frame(*app, context); });
        } else {
            click(*app->widgets.find("button", "Cancel"));
        }
        EXPECT_FALSE(app->connections.pending_removal.has_value());
        EXPECT_NE(connections_entry_by_id(app->connections, barn), nullptr);
    }
    control::handle_home_action(*app, control::RequestRemoveHome{barn});
    settle();
    click(*app->widgets.find("button", "Remove home"));
    EXPECT_EQ(connections_entry_by_id(app->connections, barn), nullptr);
    EXPECT_NE(connections_entry_by_id(app->connections, cabin), nullptr);
}

// While a field is edited, ImGui holds the typed text in buffers of its own, apart from the
// prompt's. Dropping the prompt doesn't touch those, so the test types a password, closes the
// prompt in mid-edit and reads ImGui's buffers directly.
TEST_F(HomeDialogsInTheFrame, APromptClosedWhileTypingLeavesNoCopyInImGui) {
    // Saved without a stored password, so connecting has to ask for one.
    save_home("Cabin", 43, true);
    control::connect_selected_home(*app);
    settle();
    click(*app->widgets.find("password", "Access password"));
    for (const char c : std::string_view("hunter-77")) {
        const char one[2] = {c, 0};
        ImGui::GetIO().AddInputCharactersUTF8(one);
        frame();
    }
    ASSERT_EQ(app->password_prompt->entered.view(), "hunter-77");
    // A reference, not a copy: the state belongs to the ImGui context and outlives the prompt, so
    // the checks at the end see what closing did to the same buffers.
    const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
    ASSERT_EQ(std::string_view(state.TextA.Data, 9), "hunter-77");  // ImGui's own copy while typing
    // Escape closes the prompt with the field still being edited.
    imgui.press(test_support::kEscapeKey, [&] { frame::update_frame(*app, context); });
    EXPECT_FALSE(app->password_prompt.has_value());
    // Holds for an empty vector as well, so a buffer passes whether it was overwritten with zeros
    // or emptied.
    const auto zeroed = [](const auto& vector) {
        return std::all_of(vector.begin(), vector.end(), [](auto c) { return c == 0; });
    };
    // All three can hold the text: the UTF-8 copy, its wide-character form, and the text kept from
    // the start of the edit, which ImGui uses to undo on Escape.
    EXPECT_TRUE(zeroed(state.TextA));
    EXPECT_TRUE(zeroed(state.TextW));
    EXPECT_TRUE(zeroed(state.InitialTextA));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connections
