// The identities card: how identities are shortened, Create and Select on
// real key files and a real identity catalog in a private
// XDG_CONFIG_HOME (the window's state built as the program builds it), and
// the card drawn on a real ImGui context: its header at the width where it
// stacks, Copy and its timed "Copied", and the rows and form locked while
// the window is busy.
#include "mesh_vpn/ui/identities/identities_card.hpp"

#include "mesh_vpn/identity/identity_catalog.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "ui/support/window_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <set>

namespace korvane::mesh_vpn::ui::identities {
namespace {

namespace fs = std::filesystem;
using test_support::HeadlessImGui;
using window::CreateIdentity;
using window::IdentityChoice;
using window::UseIdentity;

// Checks the identities card at three levels: the shortening of key texts, the handler that
// carries out a choice, and the drawn card that only returns one. The handler tests compare the
// window's state with the key files and the catalog on disk, because a new identity can become
// current even though saving the catalog fails. The view tests run without the handler: they draw
// from view_ and inputs_, then read the widget registry and the choice that came back. Time in the
// view tests is inputs_.now and stands still unless a test moves it.
TEST(IdentityText, IsShortenedPast26Bytes) {
    const std::string text43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
    ASSERT_EQ(text43.size(), 43u);
    // Up to 26 bytes stay whole; longer texts keep their first 14 and last 8 around an ellipsis.
    // The 27-byte case therefore loses the five letters "opqrs", and the 43-byte one loses 21
    // characters.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {std::string(26, 'a'), std::string(26, 'a')},
        {"abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmn\u2026tuvwxyz0"},
        {text43, "AbCdEfGhIjKlMn\u20269-_abcde"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shorten_identity_text(c.text), c.shown) << c.text;
}

class IdentityActions : public test_support::WindowAppTest {
protected:
    fs::path app_folder() const { return folder.path() / "config-home" / "pirvola" / "mesh-vpn"; }
    fs::path catalog_file() const { return app_folder() / identity::kIdentityCatalogFile; }
    std::set<std::string> key_files() const {
        std::set<std::string> names;
        std::error_code error;
        // With the error code, a folder that does not exist yet gives an empty set instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(app_folder() / identity::kIdentityFolder, error))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::string catalog_text() const {
        std::ifstream in(catalog_file());
        // A file that cannot be opened reads as empty text, so two comparisons of a missing
        // catalog would agree.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void create(std::string_view name) { handle_identity_action(*app, CreateIdentity{std::string(name)}); }
    // The entry just created is current with its key file and its text.
    void expect_created_and_current(std::string_view name, const std::set<std::string>& files_before) {
        // A new identity is appended, so the last entry is the one just created.
        const auto& entry = app->identities.entries.back();
        EXPECT_EQ(entry.name, name);
        EXPECT_EQ(fs::path(app->config.identity_path), entry.key_path);
        EXPECT_EQ(app->identity_key_text.size(), 43u);
        EXPECT_EQ(entry.key_text, std::optional<std::string>(app->identity_key_text));
        // Read again from disk, so the file, the entry and the window's text are all shown to hold
        // the same key.
        const auto read = identity::read_identity_public_key_text(entry.key_path);
        EXPECT_EQ(read.value_or(""), app->identity_key_text);
        auto files = key_files();
        // Exactly one file more than before; the next line ties it to the new entry.
        EXPECT_EQ(files.size(), files_before.size() + 1);
        EXPECT_TRUE(files.contains(entry.key_path.filename().string()));
    }
};

TEST_F(IdentityActions, ANameTakenIgnoringAsciiCaseIsRefusedBeforeAnythingIsCreated) {
    create("  Work laptop ");
    ASSERT_EQ(app->notice, "");
    // The default identity and the new one.
    ASSERT_EQ(app->identities.entries.size(), 2u);
    EXPECT_EQ(app->identities.entries.back().name, "Work laptop");  // trimmed
    // Key files, catalog and current path are recorded here; a refused name has to leave all three
    // as they are.
    const auto files = key_files();
    const std::string catalog = catalog_text();
    const std::string current = app->config.identity_path;

    for (const char* name : {"WORK LAPTOP", " work Laptop\t", "default identity"}) {
        // An old notice is planted so that the refusal is seen to replace it.
        app->notice = "an older notice";
        create(name);
        EXPECT_EQ(app->notice, kIdentityNameTakenText) << name;
        EXPECT_EQ(key_files(), files) << name;
        EXPECT_EQ(catalog_text(), catalog) << name;
        EXPECT_EQ(app->identities.entries.size(), 2u);
        EXPECT_EQ(app->config.identity_path, current);
    }
    // A name the rules refuse creates nothing either, and says why.
    for (const char* name : {"   ", "tab\tinside", "a name that is forty-nine characters long, one to"}) {
        // Blanks trim to nothing, which is below the minimum of one; a tab is trimmed at the ends
        // but not inside; and 49 characters are one over the limit of 48.
        create(name);
        EXPECT_NE(app->notice.find("identity name must be 1-48 printable characters"), std::string::npos)
            << name << ": " << app->notice;
        EXPECT_EQ(key_files(), files) << name;
    }
}

TEST_F(IdentityActions, ANonAsciiCaseTwinIsCreatedAndCurrentButTheCatalogKeepsItsLastGoodContent) {
    create("\u00c4rger");
    ASSERT_EQ(app->notice, "");
    const std::string catalog = catalog_text();
    ASSERT_NE(catalog.find("\u00c4rger"), std::string::npos);
    const auto files = key_files();

    // The two names differ only in a letter outside ASCII. The check made before creating ignores
    // ASCII case only and lets the name pass; the catalog counts it as a duplicate and refuses the
    // save, when the key file already exists.
    create("\u00e4rger");
    expect_created_and_current("\u00e4rger", files);
    EXPECT_NE(app->notice.find("duplicate identity name: \u00e4rger"), std::string::npos) << app->notice;
    EXPECT_EQ(catalog_text(), catalog);
    // The default and both twins: the list in memory keeps the entry that the catalog file lacks.
    EXPECT_EQ(app->identities.entries.size(), 3u);
}

TEST_F(IdentityActions, ASixtyFifthIdentityIsCreatedAndCurrentWhileTheSaveFailsWithTheCountText) {
    // Starts at 2 because the default identity is the first entry: 63 creations make 64, the most
    // that the catalog accepts.
    for (int i = 2; i <= 64; ++i) {
        create(fmt::format("Identity {}", i));
        ASSERT_EQ(app->notice, "") << i;
    }
    ASSERT_EQ(app->identities.entries.size(), 64u);
    const std::string catalog = catalog_text();
    const auto files = key_files();

    create("One too many");
    expect_created_and_current("One too many", files);
    EXPECT_NE(app->notice.find("identity catalog must contain one to 64 identities"), std::string::npos) << app->notice;
    EXPECT_EQ(catalog_text(), catalog);
    // The window goes on with 65 entries while the file keeps its 64.
    EXPECT_EQ(app->identities.entries.size(), 65u);
}

TEST_F(IdentityActions, SelectMakesAKeyFileCurrentAndAnUnreadableOneGivesAnEmptyText) {
    const fs::path first = app->config.identity_path;
    // Loads the first key, creating the file if it is not there yet, so that selecting it later
    // has a key to read and a text to compare with.
    const auto first_key = identity::load_or_create_identity(first);
    ASSERT_TRUE(first_key);
    create("Second");
    ASSERT_EQ(app->notice, "");
    const std::string catalog = catalog_text();

    handle_identity_action(*app, UseIdentity{first});
    EXPECT_EQ(app->notice, "");
    EXPECT_EQ(fs::path(app->config.identity_path), first);
    EXPECT_EQ(app->identity_key_text, first_key->text());

    // A key file of the wrong size, and one that does not exist.
    const fs::path broken = folder.path() / "broken.key";
    // The temporary stream closes at the end of this statement, so the nine bytes are on disk
    // before the file is selected.
    std::ofstream(broken) << "not a key";
    for (const fs::path& path : {broken, folder.path() / "missing.key"}) {
        app->notice = "an older notice";
        handle_identity_action(*app, UseIdentity{path});
        EXPECT_EQ(app->notice, "") << path;
        // The path becomes current even though no key can be read from it; only the key text shows
        // the failure.
        EXPECT_EQ(fs::path(app->config.identity_path), path);
        EXPECT_EQ(app->identity_key_text, "") << path;
    }
    // Choosing never rewrites the catalog.
    EXPECT_EQ(catalog_text(), catalog);
}

// The card alone in a window whose content is `width` points wide.
class IdentitiesCardView : public ::testing::Test {
protected:
    IdentitiesCardView() : imgui_(800, 900) { theme::install_fonts(); }

    // Draws one frame and passes on the card's choice, which is empty when nothing was chosen in
    // that frame.
    std::optional<IdentityChoice> frame(float width) {
        std::optional<IdentityChoice> chosen;
        imgui_.frame([&] { chosen = draw(width); });
        return chosen;
    }
    std::optional<IdentityChoice> draw(float width) {
        widgets_.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 900));
        // With no padding the content is as wide as the window and starts at x = 0, which the
        // header test relies on. Begin has taken the value over, so it is popped right away and
        // does not reach windows opened inside the card.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        auto chosen = draw_identities_card(widgets_, view_, theme::light_palette(), inputs_);
        ImGui::End();
        return chosen;
    }
    // Clicks the middle of a node: hover, press, release.
    std::optional<IdentityChoice> click(const window::WidgetNode& node, float width) {
        std::optional<IdentityChoice> chosen;
        // A click spans several frames and the choice comes from one of them, so a later empty
        // result must not overwrite it.
        imgui_.click(node.rect.x + node.rect.width / 2, node.rect.y + node.rect.height / 2, [&] {
            auto got = draw(width);
            if (got) chosen = std::move(got);
        });
        return chosen;
    }
    window::WidgetNode node(std::string_view role, std::string_view label) {
        const auto found = widgets_.find(role, label);
        EXPECT_TRUE(found) << role << " " << label;
        return found.value_or(window::WidgetNode{});
    }

    HeadlessImGui imgui_;
    window::WidgetRegistry widgets_;
    // One entry without a known key text and one with it, to cover both kinds of row.
    window::IdentitiesView view_{.entries = {{"Default identity", "/keys/default.key", std::nullopt},
                                             {"Work", "/keys/work.key", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"}},
                                 .new_name = {},
                                 .form_open = false,
                                 .copied_until = std::nullopt};
    // Declared before inputs_, whose initialiser uses it.
    std::string key_ = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
    std::vector<std::chrono::milliseconds> repaints_;
    // The clock is set by hand, and requested repaints are only recorded, so the tests can check
    // the exact delays.
    IdentityCardInputs inputs_{
        .key_text = key_,
        .identity_path = "/keys//work.key",
        .changes_allowed = true,
        .now = platform::runtime::Instant{} + std::chrono::seconds(100),
        .repaint_after = [this](std::chrono::milliseconds delay) { repaints_.push_back(delay); }};
};

TEST_F(IdentitiesCardView, TheHeaderStacksBelow420PointsAndIsOneRowFrom420) {
    // The last width that stacks and the first that does not, drawn in the same window.
    for (const float width : {419.0F, 420.0F}) {
        frame(width);
        frame(width);
        const auto heading = node("heading", "Identity");
        const auto button = node("button", "+ New");
        if (width < 420) {
            // Stacked: the button begins at or below the heading's lower edge, at the left border.
            EXPECT_GE(button.rect.y, heading.rect.y + heading.rect.height) << width;
            EXPECT_EQ(button.rect.x, 0) << width;
        } else {
            // One row: the button begins above the heading's lower edge and ends at the right
            // border of the content.
            EXPECT_LT(button.rect.y, heading.rect.y + heading.rect.height) << width;
            EXPECT_FLOAT_EQ(button.rect.x + button.rect.width, width) << width;
        }
    }
}

TEST_F(IdentitiesCardView, RowsShowNamesAndShortKeysMarkTheCurrentOneAndAClickSelects) {
    frame(500);
    frame(500);
    const auto fresh = node("identity", "Default identity");
    EXPECT_EQ(fresh.value, "Created automatically when first used");
    EXPECT_EQ(fresh.rect.height, kIdentityRowHeight);
    // The configuration names work.key with a doubled separator: still it.
    const auto work = node("identity", "Work");
    // The value of the current row is the word "selected" followed by the shortened key.
    EXPECT_EQ(work.value, "selected AbCdEfGhIjKlMn\u20269-_abcde");
    EXPECT_EQ(work.rect.y - fresh.rect.y, kIdentityRowHeight + kIdentityRowGap);
    EXPECT_EQ(node("text", "Device identity").value, "AbCdEfGhIjKlMn\u20269-_abcde");

    // The card only reports the selection; making the identity current is left to whoever receives
    // the choice.
    const auto chosen = click(fresh, 500);
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(std::holds_alternative<UseIdentity>(*chosen));
    EXPECT_EQ(std::get<UseIdentity>(*chosen).key_path, fs::path("/keys/default.key"));
}

TEST_F(IdentitiesCardView, CopyPutsTheWholeKeyOnTheClipboardAndReadsCopiedForTwoSecondsAfterTheLastClick) {
    frame(500);
    frame(500);
    // Copying is dealt with inside the card, so the click returns no choice.
    ASSERT_FALSE(click(node("button", "Copy"), 500));
    EXPECT_STREQ(ImGui::GetClipboardText(), key_.c_str());
    // A frame at once, and that frame asks for the one two seconds on.
    ASSERT_FALSE(repaints_.empty());
    // The zero delay asks for the frame that will show the new label; that frame then asks for the
    // one at which the label has to change back.
    EXPECT_EQ(repaints_.back(), std::chrono::milliseconds(0));
    frame(500);
    EXPECT_TRUE(widgets_.find("button", "Copied").has_value());
    EXPECT_EQ(repaints_.back(), std::chrono::milliseconds(2000));
    const auto first = inputs_.now;
    // Sets the clock to an offset from the first click, draws one frame and tells whether the
    // button still reads "Copied".
    const auto at = [&](std::chrono::milliseconds later) {
        inputs_.now = first + later;
        frame(500);
        return widgets_.find("button", "Copied").has_value();
    };
    EXPECT_TRUE(at(std::chrono::milliseconds(1000)));
    // A second click a second later keeps "Copied" until two seconds after it.
    click(node("button", "Copied"), 500);
    // The second click came at 1000 ms, so its end is 1000 + 2000 = 3000 ms. At 2900 the first
    // click's end at 2000 has long passed; at exactly 3000 the label is back.
    EXPECT_TRUE(at(std::chrono::milliseconds(2900)));
    EXPECT_FALSE(at(std::chrono::milliseconds(3000)));
    EXPECT_TRUE(widgets_.find("button", "Copy").has_value());
}

TEST_F(IdentitiesCardView, WhileChangesAreNotAllowedRowsNewAndTheFormAreLockedButCopyWorks) {
    view_.form_open = true;
    view_.new_name = "Half typed";
    inputs_.changes_allowed = false;
    frame(500);
    frame(500);
    EXPECT_FALSE(node("identity", "Default identity").enabled);
    EXPECT_FALSE(node("button", "+ New").enabled);
    EXPECT_FALSE(node("button", "Create").enabled);
    EXPECT_FALSE(node("field", "Identity name").enabled);
    EXPECT_EQ(node("field", "Identity name").value, "Half typed");
    // The locked row and the locked Create button are still there to be clicked, but neither
    // yields a choice.
    EXPECT_FALSE(click(node("identity", "Default identity"), 500));
    EXPECT_FALSE(click(node("button", "Create"), 500));
    EXPECT_TRUE(view_.form_open);
    ASSERT_TRUE(node("button", "Copy").enabled);
    click(node("button", "Copy"), 500);
    frame(500);
    EXPECT_TRUE(widgets_.find("button", "Copied").has_value());

    // Allowed again: Create hands the typed name over as it is (the
    // handler checks it); Cancel closes the form and forgets the name.
    inputs_.changes_allowed = true;
    // The registry still describes the locked card, so one frame is drawn before the buttons are
    // used again.
    frame(500);
    view_.new_name = "   ";
    const auto created = click(node("button", "Create"), 500);
    ASSERT_TRUE(created);
    // The button passes on even a blank name, unlike the Enter key in the field, which yields
    // nothing for one.
    EXPECT_EQ(std::get<CreateIdentity>(*created).name, "   ");
    click(node("button", "Cancel"), 500);
    EXPECT_FALSE(view_.form_open);
    EXPECT_EQ(view_.new_name, "");
    frame(500);
    EXPECT_FALSE(widgets_.find("form", "New identity").has_value());
    click(node("button", "+ New"), 500);
    EXPECT_TRUE(view_.form_open);
}

TEST_F(IdentitiesCardView, EnterInTheNameCreatesOnlyWhenTheNameIsNotBlank) {
    constexpr int kEnterKey = 4;
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks up which entry of KeysDown means Enter through this map, so it has to be set
    // before the frames that press the key.
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    view_.form_open = true;
    frame(500);
    frame(500);
    const auto type_and_enter = [&](const char* text) {
        // Past the double-click time, so a click only places the cursor.
        for (int i = 0; i < 30; ++i)
            frame(500);
        // Gives the field the keyboard focus; typed characters go to the focused field only.
        click(node("field", "Identity name"), 500);
        io.AddInputCharactersUTF8(text);
        // The queued characters are taken up in this frame, so the text is in the field before
        // Enter goes down.
        frame(500);
        io.KeysDown[kEnterKey] = true;
        auto chosen = frame(500);
        io.KeysDown[kEnterKey] = false;
        // The choice may come with the press or with the frame after it, and either is kept. The
        // released key also lets the next call count as a new press.
        if (auto after = frame(500)) chosen = std::move(after);
        return chosen;
    };
    EXPECT_FALSE(type_and_enter("   "));
    // The refused Enter leaves the blanks in the field, which is why the next text is added behind
    // them.
    EXPECT_EQ(view_.new_name, "   ");
    const auto created = type_and_enter("Work laptop");
    ASSERT_TRUE(created);
    // The three blanks and the typed name arrive untrimmed; trimming belongs to the handler.
    EXPECT_EQ(std::get<CreateIdentity>(*created).name, "   Work laptop");
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::identities
