// The Files tab: its error and status texts, the rows it makes of the
// sharing state's transfers, the tab drawn on a real ImGui context from
// snapshots (status cards, offers, members, progress, texts from outside
// shown literally), drops and chooser results, the actions carried out
// against a real sharing state with a scripted engine, the bounded list of
// finished transfers kept by the window's table, and the downloads folder.
#include "mesh_vpn/ui/files/files_tab.hpp"
#include "mesh_vpn/ui/files/downloads_folder.hpp"
#include "mesh_vpn/ui/files/transfer_table.hpp"

#include "mesh_vpn/ui/theme/fonts.hpp"
#include "support/sharing_stand_ins.hpp"
#include "support/temp_folder.hpp"
#include "ui/support/headless_imgui.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace korvane::mesh_vpn::ui::files {
namespace {

namespace fs = std::filesystem;
namespace mpsc = platform::runtime::mpsc;
using namespace std::chrono_literals;
using sharing::SharingMember;
using sharing::Transfer;
using sharing::TransferRow;
using test_support::HeadlessImGui;
using test_support::ScriptedEngine;

// Codes 1 to 13 each have a text of their own; 14 and 255 lie past the end and get the text of
// code 0.
TEST(FileSharingErrorText, CoversTheFourteenCodesAndFallsBackToTheFirst) {
    const struct {
        // Wider than the byte the function takes, so a failure message prints the code as a number
        // and not as a character.
        unsigned code;
        const char* text;
    } cases[] = {
        {0, "Connect to your Home to share files."},
        {1, "Your Home needs an update to share files."},
        {2, "File sharing is turned off by your Home."},
        {3, "File sharing works between paired devices only."},
        {4, "That device can't receive files right now."},
        {5, "This file is too large to send."},
        {6, "The file couldn't be read."},
        {7, "Only regular files can be sent."},
        {8, "This file name can't be shared."},
        {9, "The Downloads folder isn't available."},
        {10, "There isn't enough free space to receive this file."},
        {11, "Too many transfers are running. Try again when one finishes."},
        {12, "That transfer no longer exists."},
        {13, "That transfer can't do this right now."},
        {14, "Connect to your Home to share files."},
        {255, "Connect to your Home to share files."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_sharing_error_text(static_cast<std::uint8_t>(c.code)), c.text) << c.code;
}

// Status 5 is left out of the table because it is the one that hides the card. 200 stands for an
// unknown status and falls back to the title of 0.
TEST(SharingStatusCard, NamesWhySharingCannotWorkAndHidesWhenItCan) {
    const struct {
        unsigned status;
        const char* title;
    } cases[] = {{0, "Not connected"},
                 {1, "Connecting"},
                 {2, "Your Home needs an update"},
                 {3, "Paired devices only"},
                 {4, "Turned off by your Home"},
                 {6, "Reconnecting"},
                 {200, "Not connected"}};
    for (const auto& c : cases) {
        const auto card = sharing_status_card(static_cast<std::uint8_t>(c.status));
        // Stops before the dereference in the next line if there is no card.
        ASSERT_TRUE(card.has_value()) << c.status;
        EXPECT_EQ(card->title, c.title) << c.status;
    }
    EXPECT_FALSE(sharing_status_card(kSharingAvailable).has_value());
}

// Builds a transfer row whose file name follows from its id: id 2 gives "file-2.bin". By the texts
// below, state 0 waits for the peer, 1 is an offer, 2 is moving, 3 checking, 4 saving, 5 done, 6
// declined and 8 failed.
TransferRow row(std::uint8_t id, std::uint8_t state, bool incoming, std::uint64_t total, std::uint64_t done,
                std::optional<std::string> peer = std::string("Laptop")) {
    TransferRow r;
    r.id = TransferId{id};
    r.file_name = "file-" + std::to_string(id) + ".bin";
    // Without a name the texts say "Another device".
    r.peer_name = std::move(peer);
    r.row_class = state;
    r.incoming = incoming ? 1 : 0;
    r.total_bytes = total;
    r.transferred_bytes = done;
    return r;
}

TEST(TransferRows, ProgressAndTextsFollowTheState) {
    const struct {
        TransferRow transfer;
        // Empty means that no progress bar belongs to the row, which is different from a bar at
        // zero.
        std::optional<float> fill;
        const char* status;
    } cases[] = {
        {row(1, 2, false, 0, 0), 1.0F, "Sending \u00b7 100%"},
        {row(2, 2, true, 200, 50), 0.25F, "Receiving \u00b7 25%"},
        {row(3, 2, true, 200, 900), 1.0F, "Receiving \u00b7 100%"},
        {row(4, 3, true, 200, 10), 1.0F, "Checking the file"},
        {row(5, 4, true, 200, 10), 1.0F, "Saving to Downloads"},
        {row(6, 0, false, 200, 0, std::nullopt), std::nullopt, "Waiting for Another device to accept"},
        {row(7, 5, false, 200, 200), std::nullopt, "Sent to Laptop"},
        {row(8, 6, false, 200, 0), std::nullopt, "Declined by Laptop"},
    };
    for (const auto& c : cases) {
        // The row passes through two conversions before it becomes text: TransferRow to
        // TransferView, from which the bar is worked out, and then to the view that
        // file_transfer_status_text takes. The cases cover the edges: 0 of 0 bytes counts as full,
        // 900 of 200 is held at 1.0, and checking and saving show a full bar even at 10 of 200.
        const TransferView view = transfer_view_of(c.transfer);
        EXPECT_EQ(transfer_progress(view), c.fill) << c.status;
        EXPECT_EQ(home_service::file_transfer_status_text(file_transfer_view_of(view)).text, c.status);
    }
    auto ended = row(9, 8, false, 10, 0);
    // For state 8 the detail picks the reason after "Failed: "; 15 is the one for a replaced
    // connection.
    ended.row_detail = 15;
    EXPECT_EQ(home_service::file_transfer_status_text(file_transfer_view_of(transfer_view_of(ended))).text,
              "Failed: Your connection changed. Send it again");
    auto saved = row(10, 5, true, 10, 10);
    // Only the last part of the path is shown after "Downloads/", so the home folder does not
    // appear in the row.
    saved.saved_path = "/home/u/Downloads/photo.jpg";
    EXPECT_EQ(home_service::file_transfer_status_text(file_transfer_view_of(transfer_view_of(saved))).text,
              "Saved to Downloads/photo.jpg");
    // An offer needs both state 1 and the incoming direction; the same state on an outgoing row is
    // not one.
    EXPECT_TRUE(is_waiting_offer(transfer_view_of(row(11, 1, true, 1, 0))));
    EXPECT_FALSE(is_waiting_offer(transfer_view_of(row(12, 1, false, 1, 0))));
}

// The tab on a real ImGui context, its frame's drops and picker given.
class FilesTabView : public ::testing::Test {
protected:
    // The ImGui context already exists here, as the fixture's members are built before SetUp. The
    // fonts have to be in place before the first frame.
    void SetUp() override { theme::install_fonts(); }

    // Draws one frame and returns what the tab asked for in it, which is nothing unless a control
    // was used.
    std::optional<FileSharingAction> draw(const SharingSnapshot& snapshot, FilesFrame frame = {}) {
        std::optional<FileSharingAction> action;
        imgui_.frame([&] { action = draw_inside(snapshot, frame); });
        return action;
    }
    // Kept apart from draw() because click() runs frames of its own and needs just the contents.
    // The registry is restarted first, so nodes and their order describe the latest drawing only.
    std::optional<FileSharingAction> draw_inside(const SharingSnapshot& snapshot, const FilesFrame& frame) {
        widgets_.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        // Tall enough to hold the whole tab without scrolling; a node beyond the window's edge
        // would be clipped and a click on it would miss.
        ImGui::SetNextWindowSize(ImVec2(520, 2000));
        ImGui::Begin("files", nullptr, ImGuiWindowFlags_NoDecoration);
        auto action = files_tab_view(widgets_, state_, snapshot, theme::light_palette(), frame);
        ImGui::End();
        return action;
    }
    // Clicks the `index`-th node of this role and label.
    std::optional<FileSharingAction> click(const SharingSnapshot& snapshot, std::string_view role,
                                           std::string_view label, std::size_t index = 0) {
        // Finds the node in the last drawing, so the tab must have been drawn with this snapshot
        // before.
        const auto node = nth(role, label, index);
        EXPECT_TRUE(node.has_value()) << role << " " << label;
        if (!node) return std::nullopt;
        std::optional<FileSharingAction> action;
        imgui_.click(node->rect.x + node->rect.width / 2, node->rect.y + node->rect.height / 2, [&] {
            auto next = draw_inside(snapshot, {});
            // A click takes several frames and the action comes in just one of them. Frames
            // without an action must not wipe it out.
            if (next) action = std::move(next);
        });
        // Parks the pointer outside the window so that the next draw sees no hover.
        ImGui::GetIO().MousePos = ImVec2(-1, -1);
        return action;
    }
    std::optional<widgets::WidgetNode> nth(std::string_view role, std::string_view label, std::size_t index) const {
        for (const auto& node : widgets_.nodes())
            if (node.role == role && node.label == label && index-- == 0) return node;
        return std::nullopt;
    }
    std::size_t count(std::string_view role) const {
        return static_cast<std::size_t>(std::count_if(widgets_.nodes().begin(), widgets_.nodes().end(),
                                                      [&](const auto& n) { return n.role == role; }));
    }

    HeadlessImGui imgui_;
    widgets::WidgetRegistry widgets_;
    FilesViewState state_;
};

// In these tests a status of 5 means that sharing works, and 4 that the Home turned it off.
SharingSnapshot snapshot_with(std::uint8_t status, std::vector<TransferRow> rows,
                              std::vector<SharingMember> members = {}) {
    SharingSnapshot s;
    s.status = status;
    s.rows = std::move(rows);
    s.members = std::move(members);
    s.version = 1;
    return s;
}

TEST_F(FilesTabView, TurnedOffByTheHomeStillShowsOffersTransfersAndADisabledSend) {
    state_.chosen_file = picker::ChosenFile{"/tmp/a.txt", "a.txt", 3};
    // The snapshot does hold a member, so the missing member list checked below comes from status
    // 4 and not from an empty list.
    const auto s = snapshot_with(4, {row(1, 1, true, 2048, 0), row(2, 2, false, 100, 40)},
                                 {SharingMember{"id-a", {"Desk", false}}});
    draw(s);
    const auto status = widgets_.find("status", "Turned off by your Home");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->value,
              "File sharing is turned off by your Home. It can be turned on again in the Home host settings.");
    EXPECT_TRUE(widgets_.find("offer", "Laptop wants to send you a file").has_value());
    EXPECT_EQ(count("member"), 0u) << "no Send to block";
    const auto send = widgets_.find("button", "Send");
    ASSERT_TRUE(send.has_value());
    EXPECT_FALSE(send->enabled);
    const auto transfer = widgets_.find("transfer", "file-2.bin");
    ASSERT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->value, "Sending \u00b7 40%");
    // The bar's value is the fraction with three decimals: 40 of 100 bytes gives 0.400, next to
    // the 40% of the text.
    EXPECT_EQ(nth("progress", "file-2.bin", 0)->value, "0.400");
    EXPECT_FALSE(widgets_.find("transfer", "file-1.bin").has_value()) << "an offer is not a transfer row";
}

TEST_F(FilesTabView, OutsideNamesAreShownLiterallyAndEachOfferKeepsItsOwnButtons) {
    // These names would do harm if used as a printf format, and ImGui hides what follows "##" in a
    // label and takes its id from "###". The tab has to show them unchanged all the same.
    auto first = row(1, 1, true, 10, 0, std::string("%n%s%x"));
    first.file_name = "%n.txt";
    auto second = row(2, 1, true, 10, 0, std::string("##hidden"));
    second.file_name = "###x";
    auto nameless = row(3, 1, true, 1024, 0, std::nullopt);
    const auto s = snapshot_with(5, {first, second, nameless});
    draw(s);
    const auto offer = widgets_.find("offer", "%n%s%x wants to send you a file");
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->value, "%n.txt");
    EXPECT_TRUE(widgets_.find("offer", "##hidden wants to send you a file").has_value());
    EXPECT_TRUE(widgets_.find("offer", "Another device wants to send you a file").has_value());
    draw(s);
    // Three offers carry equally labelled buttons, so each needs its own ImGui id. Index 1 is the
    // second offer's Accept and must give id 2; index 2 below is the third offer's Decline and
    // must give id 3.
    const auto accepted = click(s, "button", "Accept", 1);
    ASSERT_TRUE(accepted.has_value());
    ASSERT_TRUE(std::holds_alternative<AcceptOffer>(*accepted));
    EXPECT_EQ(std::get<AcceptOffer>(*accepted).id, TransferId{2});
    draw(s);
    const auto declined = click(s, "button", "Decline", 2);
    ASSERT_TRUE(declined.has_value());
    ASSERT_TRUE(std::holds_alternative<DeclineOffer>(*declined));
    EXPECT_EQ(std::get<DeclineOffer>(*declined).id, TransferId{3});
}

TEST_F(FilesTabView, ChoosingARecipientAndSendingAndLosingTheSelectionToAnUpdate) {
    state_.chosen_file = picker::ChosenFile{"/tmp/a.txt", "a.txt", 3};
    // The flag after the name is not_accepting: Desk can receive, while Old phone must be updated
    // first.
    const std::vector<SharingMember> members{SharingMember{"id-a", {"Desk", false}},
                                             SharingMember{"id-b", {"Old phone", true}}};
    auto s = snapshot_with(5, {}, members);
    draw(s);
    EXPECT_FALSE(widgets_.find("button", "Send")->enabled) << "no recipient yet";
    EXPECT_FALSE(nth("member", "Old phone", 0)->enabled);
    // A member that needs an update cannot be chosen.
    click(s, "member", "Old phone");
    EXPECT_FALSE(state_.selected_recipient.has_value());
    click(s, "member", "Desk");
    EXPECT_EQ(state_.selected_recipient, "id-a");
    // The click changes the state; the frame drawn after it is the one that lists the member as
    // selected.
    draw(s);
    EXPECT_EQ(widgets_.find("member", "Desk")->value, "selected");
    // The view sends nothing itself. It returns an action with the recipient's id and the file's
    // path, which the caller then carries out.
    const auto sent = click(s, "button", "Send");
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(std::holds_alternative<SendFile>(*sent));
    EXPECT_EQ(std::get<SendFile>(*sent).recipient, "id-a");
    EXPECT_EQ(std::get<SendFile>(*sent).path, fs::path("/tmp/a.txt"));

    // The chosen member starts to need an update: the selection goes in
    // that same frame.
    s.members[0].member.not_accepting = true;
    draw(s);
    EXPECT_FALSE(state_.selected_recipient.has_value());
    // The file is still chosen, so it is the lost recipient alone that disables Send again.
    EXPECT_FALSE(widgets_.find("button", "Send")->enabled);
}

TEST_F(FilesTabView, DropsAndChooserResultsReachTheNoticeAndTheChoice) {
    test_support::TempFolder folder;
    const fs::path file = folder.path() / "one.txt";
    std::ofstream(file) << "1";
    const SharingSnapshot s = snapshot_with(5, {});
    // An earlier choice is put in place so that each failed or cancelled attempt below can be seen
    // to leave it alone.
    state_.chosen_file = picker::ChosenFile{"/tmp/kept.txt", "kept.txt", 4};

    // Two at once: neither is checked.
    draw(s, {.dropped = {file, file}, .modal_open = false, .picker = {}});
    EXPECT_EQ(state_.notice, "Drop one file at a time.");
    EXPECT_EQ(state_.chosen_file->name, "kept.txt");
    // `picker` holds the receiving end of a choice under way, so an empty one shows that no check
    // was started.
    EXPECT_FALSE(state_.picker.has_value());
    // A modal over the tab takes the drop.
    draw(s, {.dropped = {file}, .modal_open = true, .picker = {}});
    EXPECT_FALSE(state_.picker.has_value());

    // The result of a dropped file's check comes through a channel that the tab reads while
    // drawing, so frames are drawn until `picker` is empty. The loop gives up after 2000 rounds of
    // at least 2 ms, about four seconds, and the checks after it then fail.
    const auto settle = [&] {
        for (int i = 0; i < 2000 && state_.picker; ++i) {
            draw(s);
            std::this_thread::sleep_for(2ms);
        }
    };
    draw(s, {.dropped = {folder.path()}, .modal_open = false, .picker = {}});
    settle();
    EXPECT_EQ(state_.notice, "Only regular files can be sent.");
    EXPECT_EQ(state_.chosen_file->name, "kept.txt");

    draw(s, {.dropped = {file}, .modal_open = false, .picker = {}});
    // The check may already be over when this first frame ends, so either the waiting label is
    // shown or the picker is gone.
    EXPECT_EQ(widgets_.find("file-zone", "Choosing a file\u2026").has_value() || !state_.picker, true);
    settle();
    EXPECT_EQ(state_.chosen_file->name, "one.txt");
    EXPECT_FALSE(state_.notice.has_value()) << "a choice clears the notice";
    draw(s);
    EXPECT_EQ(widgets_.find("file-zone", "one.txt")->value, "1 B");

    // A chooser closed without a file keeps the choice; no chooser says so.
    auto [sender, receiver] = picker::picker_channel();
    state_.picker.emplace(std::move(receiver));
    // The result is sent before the draw, so one frame is enough to take it. The sender stays in
    // scope, so what the tab sees is the message and not a closed channel.
    ASSERT_TRUE(sender.send(picker::PickerCancelled{}).has_value());
    draw(s);
    EXPECT_EQ(state_.chosen_file->name, "one.txt");
    EXPECT_FALSE(state_.notice.has_value());
    auto [unavailable, waiting] = picker::picker_channel();
    state_.picker.emplace(std::move(waiting));
    ASSERT_TRUE(unavailable.send(picker::PickerUnavailable{}).has_value());
    draw(s);
    // Unlike a cancelled dialog, a missing one is reported, and the notice names dropping a file
    // as the other way.
    EXPECT_EQ(state_.notice, "The file dialog couldn't open. Drop a file here instead.");
    EXPECT_EQ(state_.chosen_file->name, "one.txt");
}

// A sharing state with the window's own table and a scripted engine.
class FilesActions : public ::testing::Test {
protected:
    void SetUp() override {
        // The downloads lookup gets an empty environment, so only the override inside the
        // temporary folder can apply and the user's real folder is never touched. The keeper is
        // the window's real table, which makes its limit part of these tests.
        state_ = sharing::new_sharing_state({
            .downloads_override = folder_.path() / "Downloads",
            .downloads_dir = [](const std::optional<fs::path>& path) { return locate_downloads_folder(path, {}); },
            .visibility = sharing::kVisible,
            .on_change = [] {},
            .keeper = std::make_shared<FinishedTransferTable>(),
        });
    }
    // Opens a session on the scripted engine and gives it a directory of one member, "peer", shown
    // as "Laptop". The generation returned names this session and must be passed to later resyncs.
    std::uint64_t attach() {
        auto [sender, receiver] = mpsc::unbounded_channel<sharing::IntroductionAsk>();
        // Held by the fixture so that the channel's receiving end stays open after this method
        // returns.
        link_.emplace(std::move(receiver));
        const auto generation = state_->attach_session(engine_, std::move(sender), 1);
        auto dir = std::make_shared<sharing::SharingDirectory>();
        dir->members["peer"] = sharing::DirectoryMember{"Laptop", false};
        dir->display_names["peer"] = "Laptop";
        state_->set_directory(generation, dir);
        return generation;
    }
    // `phase` is the engine's numbering and not a row's state: 4 with incoming set becomes a
    // waiting offer, 5 is under way and 0 is finished, which shows as row state 5.
    static Transfer transfer(std::uint8_t id, std::uint8_t phase, std::uint64_t size = 10, std::uint8_t incoming = 1) {
        Transfer t;
        t.peer = "peer";
        t.file_name = "f" + std::to_string(id);
        t.id = TransferId{id};
        t.total_bytes = size;
        t.phase = phase;
        t.incoming = incoming;
        return t;
    }
    std::vector<TransferView> views() const {
        // Made anew from the current snapshot, so it has to be called again after each change.
        std::vector<TransferView> out;
        for (const auto& r : state_->view()->rows)
            out.push_back(transfer_view_of(r));
        return out;
    }

    test_support::TempFolder folder_;
    // Shared with the sharing state, so a test can change its transfers, resync, and read the
    // calls it recorded.
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    std::optional<mpsc::Receiver<sharing::IntroductionAsk>> link_;
    std::shared_ptr<sharing::SharingState> state_;
    FilesViewState files_;
};

TEST_F(FilesActions, WithoutAControllerActionsFailWithCodeZeroAndDismissOnlyClearsTheNotice) {
    // The ids are left at their defaults because without a controller nothing is looked up.
    const FileSharingAction failing[] = {AcceptOffer{}, DeclineOffer{}, CancelTransfer{}, SendFile{"peer", "/tmp/x"}};
    for (const auto& action : failing) {
        // Cleared each round, so every action has to set the notice itself.
        files_.notice.reset();
        run_file_sharing_action(files_, action, nullptr);
        EXPECT_EQ(files_.notice, "Connect to your Home to share files.");
    }
    // Starts with the notice left by the loop, which dismissing clears even with no sharing state.
    run_file_sharing_action(files_, DismissTransfer{}, nullptr);
    EXPECT_FALSE(files_.notice.has_value());
}

TEST_F(FilesActions, AnOfferTooLargeForTheDiskIsDeclinedWithTheNoSpaceReason) {
    const auto generation = attach();
    // 2 to the power of 62 bytes is 4 EiB, more than a disk has free, so the outcome does not
    // depend on the machine. The default direction is incoming, which makes phase 4 an offer.
    engine_->transfers = {transfer(1, 4, std::uint64_t{1} << 62)};
    // The state learns of the engine's list only through a resync; before it the offer could not
    // be found.
    state_->resync_transfers(generation);
    ASSERT_TRUE(is_waiting_offer(views().at(0)));
    run_file_sharing_action(files_, AcceptOffer{TransferId{1}}, state_.get());
    EXPECT_EQ(files_.notice, "There isn't enough free space to receive this file.");
    // Refusing for lack of space sends the peer reason 3, while the user's own Decline at the end
    // of this test sends 0.
    EXPECT_EQ(engine_->calls.back(), "decline 3");
    EXPECT_TRUE(fs::is_directory(folder_.path() / "Downloads")) << "the folder is made when missing";

    run_file_sharing_action(files_, CancelTransfer{TransferId{42}}, state_.get());
    EXPECT_EQ(files_.notice, "That transfer no longer exists.");
    // The scripted list has not changed, so the offer can still be declined. Success also clears
    // the notice left by the failed cancel.
    run_file_sharing_action(files_, DeclineOffer{TransferId{1}}, state_.get());
    EXPECT_FALSE(files_.notice.has_value());
    EXPECT_EQ(engine_->calls.back(), "decline 0");
}

TEST_F(FilesActions, SendingOpensTheFileSafelyAndClearsOnlyTheChoice) {
    attach();
    const fs::path file = folder_.path() / "report.txt";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the file is used.
    std::ofstream(file) << "report";
    const fs::path pipe = folder_.path() / "pipe";
    // Opening a pipe for reading normally blocks until someone writes to it, and no one does here.
    // It has to be refused without hanging the window.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The byte 0xff cannot occur in UTF-8. The file is otherwise an ordinary readable one, so its
    // name is the only reason to refuse it.
    const fs::path odd = folder_.path() / "\xff.txt";
    std::ofstream(odd) << "x";
    const int fd = ::open((folder_.path() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // One byte past the limit. Extending the file this way sets its size without writing that much
    // data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(picker::kMaxChosenFileBytes + 1)), 0);
    ::close(fd);

    const struct {
        fs::path path;
        const char* notice;
    } refused[] = {
        {folder_.path() / "missing.txt", "The file couldn't be read."},
        {folder_.path(), "Only regular files can be sent."},
        {pipe, "Only regular files can be sent."},
        {odd, "This file name can't be shared."},
        {folder_.path() / "big.bin", "This file is too large to send."},
    };
    for (const auto& c : refused) {
        files_.chosen_file = picker::ChosenFile{c.path, "x", 1};
        // Runs on another thread so that an open that hangs shows up as a failed wait after ten
        // seconds. `files_` is read only once the call is done.
        auto sent = std::async(std::launch::async, [&] {
            run_file_sharing_action(files_, SendFile{"peer", c.path}, state_.get());
        });
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << c.path;
        EXPECT_EQ(files_.notice, c.notice) << c.path;
        // A refused send keeps the choice, so the user does not have to pick the file again to
        // retry.
        EXPECT_TRUE(files_.chosen_file.has_value());
    }
    // The file is fine here; the recipient is not in the directory that attach() set.
    run_file_sharing_action(files_, SendFile{"stranger", file}, state_.get());
    EXPECT_EQ(files_.notice, "That device can't receive files right now.");

    files_.selected_recipient = "peer";
    files_.chosen_file = picker::ChosenFile{file, "report.txt", 6};
    run_file_sharing_action(files_, SendFile{"peer", file}, state_.get());
    EXPECT_FALSE(files_.notice.has_value());
    EXPECT_FALSE(files_.chosen_file.has_value());
    // Only the file is cleared after a successful offer, so another can be sent to the same device
    // without selecting it again.
    EXPECT_EQ(files_.selected_recipient, "peer");
    EXPECT_EQ(engine_->calls.back(), "offer peer");
}

TEST_F(FilesActions, FinishedTransfersAreBoundedDismissableAndEndWithTheirSession) {
    const auto generation = attach();
    // Two live transfers (an offer and a download) and 33 that end.
    std::vector<Transfer> all{transfer(200, 4), transfer(201, 5)};
    for (std::uint8_t i = 1; i <= 33; ++i)
        all.push_back(transfer(i, 5, 10, 0));
    // The engine gets a copy. Later changes to `all` reach it only by assigning again, and the
    // state only by the resync after that.
    engine_->transfers = all;
    state_->resync_transfers(generation);
    EXPECT_EQ(views().size(), 35u);
    // Begins at 2 to leave the two live transfers alone. All 33 others finish in one resync, one
    // more than the table keeps, so 2 + 32 = 34 rows remain.
    for (std::size_t i = 2; i < all.size(); ++i)
        all[i].phase = 0;  // finished
    engine_->transfers = all;
    state_->resync_transfers(generation);
    auto listed = views();
    ASSERT_EQ(listed.size(), 34u) << "two live and 32 finished";
    std::set<TransferId> ids;
    for (const auto& v : listed)
        ids.insert(v.id);
    EXPECT_TRUE(ids.contains(TransferId{200}) && ids.contains(TransferId{201}));
    // The limit drops by age of creation, so id 1 goes and id 2 is now the oldest finished one
    // kept.
    EXPECT_FALSE(ids.contains(TransferId{1})) << "the first created finished transfer left";
    EXPECT_TRUE(ids.contains(TransferId{2}));
    const auto done = std::find_if(listed.begin(), listed.end(), [](const auto& v) { return v.id == TransferId{33}; });
    ASSERT_NE(done, listed.end());
    EXPECT_EQ(home_service::file_transfer_status_text(file_transfer_view_of(*done)).text, "Sent to Laptop");
    // Seen again, a dropped one does not come back.
    state_->resync_transfers(generation);
    EXPECT_EQ(views().size(), 34u);

    const auto version = state_->view()->version;
    state_->dismiss_transfer(TransferId{200});
    // An unchanged version shows that the refused dismissal did not publish a new snapshot.
    EXPECT_EQ(state_->view()->version, version) << "a live transfer is not dismissed";
    files_.notice = "old";
    run_file_sharing_action(files_, DismissTransfer{TransferId{33}}, state_.get());
    EXPECT_FALSE(files_.notice.has_value());
    // Two live and 31 finished transfers are left.
    EXPECT_EQ(views().size(), 33u);

    // A newer session replaces this one: what was under way ends with 15
    // (room made first, as the list holds 32 at most).
    state_->dismiss_transfer(TransferId{3});
    state_->dismiss_transfer(TransferId{4});
    auto replacement = std::make_shared<ScriptedEngine>();
    auto [sender, receiver] = mpsc::unbounded_channel<sharing::IntroductionAsk>();
    // Attaching again is what ends the old session. No resync is needed for the live transfers to
    // change.
    state_->attach_session(replacement, std::move(sender), 1);
    listed = views();
    const auto offer =
        std::find_if(listed.begin(), listed.end(), [](const auto& v) { return v.id == TransferId{200}; });
    ASSERT_NE(offer, listed.end());
    // State 8 is failed and 15 its reason, which together give the text checked below.
    EXPECT_EQ(offer->state, 8);
    EXPECT_EQ(offer->end_reason, 15);
    EXPECT_EQ(home_service::file_transfer_status_text(file_transfer_view_of(*offer)).text,
              "Failed: Your connection changed. Send it again");
    const auto finished =
        std::find_if(listed.begin(), listed.end(), [](const auto& v) { return v.id == TransferId{2}; });
    ASSERT_NE(finished, listed.end());
    EXPECT_EQ(finished->state, 5) << "an ended transfer keeps its outcome";
}

TEST(DownloadsFolder, ConfiguredThenUserDirsThenHomeAndMadeWhenMissing) {
    const fs::path home = "/home/u";
    const struct {
        const char* text;
        // Empty means that the text names no usable folder, so the search goes on to the next
        // source.
        std::optional<fs::path> folder;
    } entries[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home / "Fetched"},
        {"# c\n  XDG_DOWNLOAD_DIR=\"/data/dl\"  \nXDG_MUSIC_DIR=\"$HOME/Music\"\n", fs::path("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEx/a\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=relative\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
    };
    for (const auto& e : entries)
        EXPECT_EQ(user_download_dir(e.text, home), e.folder) << e.text;

    // From here on folders are really created, so everything lies inside a temporary folder.
    test_support::TempFolder folder;
    const fs::path user_home = folder.path() / "home";
    fs::create_directories(user_home / ".config");
    // With no configuration folder given, user-dirs.dirs is looked for in .config under the home
    // folder.
    const DownloadsEnvironment env{.home = user_home, .config_home = std::nullopt};
    // No user-dirs.dirs exists yet, so the last source applies, and the folder is created by the
    // lookup.
    EXPECT_EQ(locate_downloads_folder(std::nullopt, env), user_home / "Downloads");
    EXPECT_TRUE(fs::is_directory(user_home / "Downloads"));
    std::ofstream(user_home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming/Files\"\n";
    // The same call gives a new answer once the file exists, so the file is read at each lookup
    // and not remembered.
    EXPECT_EQ(locate_downloads_folder(std::nullopt, env), user_home / "Incoming" / "Files");
    // A configured folder wins over the user-dirs entry that is still in place.
    EXPECT_EQ(locate_downloads_folder(folder.path() / "set", env), folder.path() / "set");
    EXPECT_FALSE(locate_downloads_folder(std::nullopt, {}).has_value()) << "no home folder";
    // A regular file stands where a parent folder would have to be, so the folder cannot be made.
    // The lookup then returns nothing and does not fall back to the other sources.
    std::ofstream(folder.path() / "plain") << "x";
    EXPECT_FALSE(locate_downloads_folder(folder.path() / "plain" / "below", env).has_value());
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::files
