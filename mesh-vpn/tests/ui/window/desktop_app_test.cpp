// The application state and its frame without a window: start-up from a
// configuration path, the frame's panels and tabs in the widget registry,
// status changes from other threads, the attention request for new offers,
// and the one close rule of the modals.
#include "mesh_vpn/ui/window/desktop_app.hpp"
#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/ui/frame/desktop_frame.hpp"
#include "mesh_vpn/ui/widgets/modal.hpp"

#include "support/temp_folder.hpp"
#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace korvane::mesh_vpn::ui::window {
namespace {

using test_support::HeadlessImGui;

// Lists files and folders by their path below the root, so two snapshots of one folder compare
// equal when nothing was added, removed or renamed. Changed contents don't show.
std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        files.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return files;
}

// The names of this process's threads and how many carry each.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    // Linux lists a folder per thread here, with the thread's name in "comm". If a thread ends
    // during the walk, its name can't be read and it is counted under the empty string.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    return names;
}

// Points the configuration home into a temporary folder, so the defaults lead there and not to the
// user's own files. `folder` is declared first and so is destroyed last, after the context and
// ImGui.
class DesktopAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        // Copied into a string because the pointer from getenv may stop being valid once setenv
        // changes the variable. The optional keeps "not set" apart from "set but empty" for
        // TearDown.
        if (previous) previous_config_home_ = previous;
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config-home").c_str(), 1);
        context.waker = std::make_shared<RepaintWaker>();
        // Counts the requests instead of signalling a desktop, so a test can check that there were
        // none.
        context.request_attention = [this] { ++attention_requests; };
    }
    // The environment belongs to the whole process, so tests that run later would otherwise
    // inherit this folder's path.
    void TearDown() override {
        if (previous_config_home_) {
            ::setenv("XDG_CONFIG_HOME", previous_config_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    std::filesystem::path config_path() const { return folder.path() / "mesh-vpn.toml"; }

    test_support::TempFolder folder;
    HeadlessImGui imgui;
    WindowContext context;
    int attention_requests = 0;
    std::optional<std::string> previous_config_home_;
};

TEST_F(DesktopAppTest, WithoutAConfigurationFileStartsFromTheDefaultsAndWritesNothing) {
    // Taken before start-up, so a file or folder that creating the app leaves behind shows up as a
    // difference.
    const auto before = tree(folder.path());
    auto created = create_desktop_app(context, config_path());
    ASSERT_TRUE(created.has_value()) << created.error();
    // The first star opens the expected result and the second the pointer it holds; `created` must
    // outlive this reference.
    DesktopApp& app = **created;
    EXPECT_EQ(tree(folder.path()), before);
    EXPECT_EQ(app.config_path, config_path());
    EXPECT_EQ(std::filesystem::path(app.config.identity_path),
              folder.path() / "config-home" / "pirvola" / "mesh-vpn" / "identities" / "default.key");
    EXPECT_EQ(app.identity_key_text, "");  // no identity file yet
    EXPECT_EQ(app.tab, 0);
    EXPECT_TRUE(app.connections.entries.empty());

    // The service runtime has a worker per processor, the pairing runtime
    // two and two blocking threads (each names itself once it runs).
    const int processors = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    std::map<std::string, int> names;
    // Threads name themselves a moment after they start, so this looks again for up to 200 x 10
    // ms, two seconds, and stops early once the counts are reached.
    for (int i = 0; i < 200; ++i) {
        names = thread_names();
        if (names["mesh-vpn"] >= processors && names["korvane-pairing"] >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(names["mesh-vpn"], processors);
    // Two workers and two blocking threads make exactly 4. The name is 15 characters long, the
    // most that Linux keeps for a thread.
    EXPECT_EQ(names["korvane-pairing"], 4);
}

TEST_F(DesktopAppTest, AConfigurationThatDoesNotParseEndsStartUpWithItsText) {
    std::ofstream(config_path()) << "mode = [unclosed\n";
    const auto created = create_desktop_app(context, config_path());
    ASSERT_FALSE(created.has_value());
    // Compared with the loader's own error, so the test holds whatever the parser's wording is;
    // the next check fixes just the beginning.
    EXPECT_EQ(created.error(), errors::to_string(config::load_app_config(config_path()).error()));
    EXPECT_TRUE(created.error().starts_with("configuration error: cannot parse ")) << created.error();

    // A path that cannot be looked at (a link to itself) is not taken for a
    // missing file: its error ends start-up instead of the defaults.
    const auto loop = folder.path() / "loop.toml";
    // Following the link leads back to itself, so looking it up fails with an error other than
    // "not found".
    std::filesystem::create_symlink(loop, loop);
    const auto looped = create_desktop_app(context, loop);
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error(), errors::to_string(config::load_app_config(loop).error()));
}

TEST_F(DesktopAppTest, FramesDrawTheStatusAndTabsAndAHubChangeWakesTheWindow) {
    auto created = create_desktop_app(context, config_path());
    ASSERT_TRUE(created.has_value()) << created.error();
    DesktopApp& app = **created;
    // The same function is used for the plain frames and for the click, so they all act on one app
    // and one context.
    auto draw = [&] { frame::update_frame(app, context); };
    imgui.frame(draw);
    EXPECT_EQ(app.frames, 1U);
    const auto ready = app.widgets.find("status", "Status");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->value, "Ready");
    for (const char* name : kTabNames)
        EXPECT_TRUE(app.widgets.find("tab", name).has_value()) << name;

    const auto files = app.widgets.find("tab", "Files");
    // The centre of the tab comes from the registry, which needs the frame drawn above to have
    // filled it in.
    imgui.click(files->rect.x + files->rect.width / 2, files->rect.y + files->rect.height / 2, draw);
    EXPECT_EQ(app.tab, 1);
    EXPECT_EQ(app.widgets.find("tab", "Files")->value, "selected");

    // The service writes the hub on its own threads: the change wakes the
    // window and the next frame shows it.
    const auto wakes = context.waker->wake_count();
    // Joined before the check, so the write is complete and the wake count is settled.
    std::thread([hub = app.service.hub] { telemetry::set_connection_status(*hub, 2, "VPN running"); }).join();
    // Checked before another frame is drawn, so the extra wake comes from the status change itself
    // and not from drawing.
    EXPECT_GT(context.waker->wake_count(), wakes);
    imgui.frame(draw);
    EXPECT_EQ(app.widgets.find("status", "Status")->value, "VPN running");
    EXPECT_TRUE(app.busy);
    EXPECT_EQ(attention_requests, 0);
}

// Builds a snapshot with one incoming row of class 1 for each waiting id. A nonzero other_id adds
// two rows that are not offers to answer: offers(1, {}, 9) holds id 9 without the incoming mark
// and id 10 incoming with class 2.
sharing::SharingView offers(std::uint64_t version, const std::vector<std::uint8_t>& waiting_ids,
                            std::uint8_t other_id = 0) {
    sharing::SharingView view;
    view.version = version;
    for (const auto id : waiting_ids) {
        sharing::TransferRow row;
        // Setting the first byte is enough to tell the rows apart; the other bytes keep their
        // initial value.
        row.id[0] = id;
        row.incoming = 1;
        row.row_class = 1;
        view.rows.push_back(row);
    }
    if (other_id != 0) {
        // An offer of ours waiting for the peer, and one incoming being received.
        sharing::TransferRow sent;
        sent.id[0] = other_id;
        sent.row_class = 1;
        view.rows.push_back(sent);
        sharing::TransferRow receiving;
        receiving.id[0] = static_cast<std::uint8_t>(other_id + 1);
        receiving.incoming = 1;
        receiving.row_class = 2;
        view.rows.push_back(receiving);
    }
    return view;
}

TEST(IncomingOffers, AskForAttentionOncePerNewOffer) {
    FilesViewState state;
    // The steps share one state and must run in this order. The fourth repeats version 3 with a
    // new id 2 and is ignored for its version; the seventh asks again because 4 is new, though 3
    // is already known.
    const struct {
        sharing::SharingView view;
        bool attention;
        const char* what;
    } steps[] = {
        {offers(1, {}, 9), false, "no offer waits for an answer"},
        {offers(2, {1}), true, "a new offer"},
        {offers(3, {1}), false, "the same offer in a later snapshot"},
        {offers(3, {1, 2}), false, "an unchanged generation is not looked at"},
        {offers(4, {}), false, "the offer is gone"},
        {offers(5, {3}), true, "a different offer arrives"},
        {offers(6, {3, 4}), true, "a second offer beside the first"},
        {offers(7, {4}), false, "one of them answered"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(watch_incoming_offers(state, step.view), step.attention) << step.what;
    }
}

// One frame of a window with the "remove-home" dialog over a button.
struct RemoveHomeScreen {
    connections::SavedHome home = [] {
        connections::SavedHome h;
        h.id = "0123456789abcdef0123456789abcdef";
        h.name = "Cabin";
        return h;
    }();
    bool open = false;
    // Kept between frames: while it is Open the dialog is drawn again, and after another value
    // draw leaves it out.
    RemoveHomeDecision decision = RemoveHomeDecision::Open;
    bool open_inner_popup = false;
    bool choose = false;
    std::string shown_name;

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(520, 720));
        ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
        // The caller shows the dialog until it has a decision.
        if (decision == RemoveHomeDecision::Open)
            decision = remove_home_dialog(home, [this](const connections::SavedHome& h, RemoveHomeDecision& d) {
                // Recorded to show that the contents receive the home that was passed in.
                shown_name = h.name;
                ImGui::TextUnformatted("Remove this Home?");
                // While the flag is set, the popup is asked for again on each frame that draws the
                // contents. It is opened and begun in the same place because ImGui derives a
                // popup's id from the current id stack.
                if (open_inner_popup) {
                    ImGui::OpenPopup("inner");
                    if (ImGui::BeginPopup("inner")) {
                        ImGui::TextUnformatted("menu");
                        ImGui::EndPopup();
                    }
                }
                if (choose) d = RemoveHomeDecision::Chosen;
            });
        // Asked before End, while the "screen" window is still current, since the popup's id
        // depends on the window it was opened from.
        open = ImGui::IsPopupOpen(kRemoveHomeModal);
        ImGui::End();
    }
};

TEST(ModalCloseRule, BackdropClickOrEscapeWhenTopmostDismissesTheRemoveHomeDialog) {
    enum class Act { Nothing, ClickBackdrop, ClickInside, Escape, EscapeOverInnerPopup, Choose };
    const struct {
        Act act;
        RemoveHomeDecision expected;
        const char* what;
    } rows[] = {
        {Act::Nothing, RemoveHomeDecision::Open, "left alone it stays open"},
        {Act::ClickBackdrop, RemoveHomeDecision::Dismissed, "a click on the backdrop"},
        {Act::ClickInside, RemoveHomeDecision::Open, "a click inside the dialog"},
        {Act::Escape, RemoveHomeDecision::Dismissed, "Escape while it is topmost"},
        {Act::EscapeOverInnerPopup, RemoveHomeDecision::Open, "Escape while a popup of its own is open"},
        {Act::Choose, RemoveHomeDecision::Chosen, "its contents decide"},
    };
    for (const auto& row : rows) {
        // A fresh context and screen for each row, so an open popup or a held key can't carry over
        // into the next case.
        HeadlessImGui imgui;
        RemoveHomeScreen screen;
        auto draw = [&] { screen.draw(); };
        imgui.frame(draw);
        imgui.frame(draw);
        // Confirms the starting point after two idle frames: the dialog is up and undecided, so a
        // later change comes from the act.
        ASSERT_EQ(screen.decision, RemoveHomeDecision::Open) << row.what;
        EXPECT_EQ(screen.shown_name, "Cabin");
        ASSERT_TRUE(screen.open) << row.what;
        // The middle of the 520 by 720 window, where the dialog is expected; (10, 10) serves as a
        // point on the backdrop.
        const ImVec2 centre(260, 360);
        // The dialog's decision once the act has landed.
        RemoveHomeDecision seen = RemoveHomeDecision::Open;
        // Runs on each frame of the act and overwrites `seen`, so the value left is the decision
        // after the last of them.
        auto watch = [&] {
            screen.draw();
            seen = screen.decision;
        };
        switch (row.act) {
            case Act::Nothing: imgui.frame(watch); break;
            case Act::ClickBackdrop: imgui.click(10, 10, watch); break;
            case Act::ClickInside: imgui.click(centre.x, centre.y, watch); break;
            case Act::Escape: imgui.press(test_support::kEscapeKey, watch); break;
            case Act::EscapeOverInnerPopup:
                // The inner popup gets two frames to open before Escape is pressed, so that it,
                // and not the dialog, is topmost.
                screen.open_inner_popup = true;
                imgui.frame(watch);
                imgui.frame(watch);
                imgui.press(test_support::kEscapeKey, watch);
                break;
            case Act::Choose:
                screen.choose = true;
                imgui.frame(watch);
                break;
        }
        EXPECT_EQ(seen, row.expected) << row.what;
        // One more frame shows the lasting effect: once there is a decision the dialog is not
        // drawn, so Dismissed and Chosen must both leave it closed, while the Open rows must still
        // have it up.
        imgui.frame(draw);
        EXPECT_EQ(screen.open, row.expected == RemoveHomeDecision::Open) << row.what;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::window
