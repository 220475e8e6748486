// The sharing state between the window and a scripted engine: generations
// keep an ended session's events out, the action gates and their results,
// hidden offers that cannot be introduced, accepting into a real folder
// (free space, a full disk during the write) and the session's end.
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "mesh_vpn/sharing/session/introduction_requests.hpp"
#include "mesh_vpn/sharing/storage/download_storage.hpp"
#include "support/private_mount.hpp"
#include "support/sharing_stand_ins.hpp"
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace mpsc = korvane::platform::runtime::mpsc;
using namespace korvane::mesh_vpn::sharing;
namespace storage = korvane::mesh_vpn::sharing::storage;

const std::string kPeer = "peer-identity";
using korvane::test_support::ScriptedEngine;
using korvane::test_support::source_in;
using korvane::test_support::StandInKeeper;
const TransferId kIncoming{7};

Transfer incoming_offer(std::uint64_t size = 1000) {
    Transfer offer;
    offer.peer = kPeer;
    offer.file_name = "photo.jpg";
    offer.id = kIncoming;
    offer.total_bytes = size;
    offer.phase = 4;
    offer.incoming = 1;
    return offer;
}

std::shared_ptr<const SharingDirectory> directory(std::uint8_t state = 0, bool not_accepting = false) {
    auto dir = std::make_shared<SharingDirectory>();
    dir->state = state;
    dir->members[kPeer] = DirectoryMember{"Laptop", not_accepting};
    dir->display_names[kPeer] = "Laptop";
    return dir;
}

class SharingStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = new_sharing_state(SharingStateInputs{
            .downloads_override = folder_.path(),
            .downloads_dir = [](const auto& path) { return path; },
            .visibility = kVisible,
            .on_change = [this] { ++changes_; },
            .keeper = keeper_,
        });
    }
    // A session with the directory in place and one incoming offer known.
    std::uint64_t attach_ready(std::shared_ptr<ScriptedEngine> engine, std::uint64_t size = 1000) {
        auto [sender, receiver] = mpsc::unbounded_channel<IntroductionAsk>();
        link_.emplace(std::move(receiver));
        const auto generation = state_->attach_session(engine, std::move(sender), 1);
        state_->set_directory(generation, directory());
        engine->transfers = {incoming_offer(size)};
        state_->resync_transfers(generation);
        return generation;
    }
    korvane::test_support::TempFolder folder_;
    std::shared_ptr<StandInKeeper> keeper_ = std::make_shared<StandInKeeper>();
    std::shared_ptr<SharingState> state_;
    std::optional<mpsc::Receiver<IntroductionAsk>> link_;
    int changes_ = 0;
};

TEST_F(SharingStateTest, EventsOfAnOlderGenerationChangeNothing) {
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(state_->view()->version, 1u);
    auto old_engine = std::make_shared<ScriptedEngine>();
    const auto old_generation = attach_ready(old_engine);
    ASSERT_EQ(state_->accept_offer(kIncoming), send_result::kDone);
    const auto partial = state_->prepare_save(old_generation, kIncoming)->partial;
    ASSERT_TRUE(fs::exists(partial));

    auto engine = std::make_shared<ScriptedEngine>();
    auto [sender, receiver] = mpsc::unbounded_channel<IntroductionAsk>();
    const auto generation = state_->attach_session(engine, std::move(sender), 1);
    EXPECT_EQ(generation, old_generation + 1);
    EXPECT_EQ(keeper_->ended, std::vector<std::uint8_t>{kReplacedSessionReason});
    EXPECT_FALSE(fs::exists(partial)) << "the replaced session's partial file stays";

    const auto before = state_->view();
    state_->set_directory(old_generation, directory());
    state_->update_engine_peers(old_generation, std::make_shared<TransferPeerSet>(), 2);
    state_->refuse_transfer(old_generation, kIncoming, 17);
    EXPECT_FALSE(state_->prepare_save(old_generation, kIncoming));
    state_->commit_download(old_generation, kIncoming, folder_.path() / "late.jpg");
    EXPECT_FALSE(state_->detach_session(old_generation, 16));
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_FALSE(engine->peers);
    EXPECT_EQ(state_->view()->status, 1) << "still waiting for the new session's directory";
    EXPECT_EQ(state_->view()->rows, before->rows);

    state_->update_engine_peers(generation, std::make_shared<TransferPeerSet>(TransferPeerSet{kPeer}), 2);
    ASSERT_TRUE(engine->peers);
    EXPECT_TRUE(engine->peers->contains(kPeer));
}

TEST_F(SharingStateTest, DetachReturnsTheUnfinishedPartialsAndShowsTheEnd) {
    auto engine = std::make_shared<ScriptedEngine>();
    const auto generation = attach_ready(engine);
    ASSERT_EQ(state_->accept_offer(kIncoming), send_result::kDone);
    const auto partial = state_->prepare_save(generation, kIncoming)->partial;
    const auto ended = state_->detach_session(generation, 16);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->unfinished_partials, std::vector<fs::path>{partial});
    EXPECT_EQ(state_->view()->status, kStatusEnded);
    EXPECT_FALSE(state_->detach_session(generation, 16));
    state_->reset_status();
    EXPECT_EQ(state_->view()->status, 0);
}

TEST_F(SharingStateTest, ViewShowsLiveRowsNewestFirstThenHistory) {
    auto engine = std::make_shared<ScriptedEngine>();
    const auto generation = attach_ready(engine);
    Transfer second = incoming_offer();
    second.id = TransferId{8};
    Transfer done = incoming_offer();
    done.id = TransferId{3};
    done.phase = 0;
    engine->transfers = {incoming_offer(), second, done};
    const auto cleanup = state_->resync_transfers(generation);
    EXPECT_TRUE(cleanup.empty());
    const auto view = state_->view();
    ASSERT_EQ(view->rows.size(), 3u);
    EXPECT_EQ(view->rows[0].id, second.id);
    EXPECT_EQ(view->rows[1].id, kIncoming);
    EXPECT_EQ(view->rows[1].peer_name, "Laptop");
    EXPECT_EQ(view->rows[2].id, done.id);
    EXPECT_EQ(view->rows[2].row_class, 5);
    EXPECT_EQ(view->status, kStatusAvailable);
    ASSERT_EQ(view->members.size(), 1u);
    EXPECT_EQ(view->members[0].identity, kPeer);
}

TEST_F(SharingStateTest, OfferGatesAndEngineFailures) {
    korvane::test_support::TempFolder files;
    EXPECT_EQ(state_->offer_file(kPeer, source_in(files.path())).error(), send_result::kNotConnected);
    auto engine = std::make_shared<ScriptedEngine>();
    auto [sender, receiver] = mpsc::unbounded_channel<IntroductionAsk>();
    auto generation = state_->attach_session(engine, std::move(sender), 0);
    EXPECT_EQ(state_->offer_file(kPeer, source_in(files.path())).error(), send_result::kNotAllowed);
    EXPECT_EQ(state_->view()->status, 2);

    struct Case {
        std::shared_ptr<const SharingDirectory> directory;
        std::string recipient;
        std::uint8_t engine_answer;
        SendResult expected;
    };
    const Case cases[] = {
        {nullptr, kPeer, kEngineOk, send_result::kNotConnected},
        {directory(1), kPeer, kEngineOk, send_result::kHomeUnavailable},
        {directory(2), kPeer, kEngineOk, send_result::kHomeSharingOff},
        {directory(7), kPeer, kEngineOk, send_result::kHomeSharingOff},
        {directory(0), "stranger", kEngineOk, send_result::kRecipientUnavailable},
        {directory(0, true), kPeer, kEngineOk, send_result::kRecipientUnavailable},
        {directory(0), kPeer, 44, send_result::kIntroductionFailed},
        {directory(0), kPeer, 46, send_result::kFileTooLarge},
    };
    for (const auto& c : cases) {
        auto [next_sender, next_receiver] = mpsc::unbounded_channel<IntroductionAsk>();
        generation = state_->attach_session(engine, std::move(next_sender), 1);
        if (c.directory) state_->set_directory(generation, c.directory);
        engine->answer = c.engine_answer;
        auto result = state_->offer_file(c.recipient, source_in(files.path()));
        ASSERT_FALSE(result) << int(c.expected);
        EXPECT_EQ(result.error(), c.expected);
    }
    engine->answer = kEngineOk;
    auto offered = state_->offer_file(kPeer, source_in(files.path()));
    ASSERT_TRUE(offered);
    EXPECT_EQ(*offered, TransferId{9});
}

TEST_F(SharingStateTest, HiddenOfferAsksTheLinkOrIsWithdrawn) {
    korvane::test_support::TempFolder files;
    auto engine = std::make_shared<ScriptedEngine>();
    const auto generation = attach_ready(engine);
    const int before = changes_;
    state_->set_visibility(kVisible);
    EXPECT_EQ(changes_, before) << "an unchanged visibility republishes";
    state_->set_visibility(kHidden);
    EXPECT_EQ(changes_, before + 1);
    EXPECT_EQ(state_->view()->visibility, kHidden);

    ASSERT_TRUE(state_->offer_file(kPeer, source_in(files.path())));
    auto asked = link_->try_receive();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->recipient, kPeer);
    EXPECT_EQ(asked->transfer, TransferId{9});

    link_.reset();  // the link has ended
    engine->calls.clear();
    auto withdrawn = state_->offer_file(kPeer, source_in(files.path()));
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error(), send_result::kIntroductionFailed);
    EXPECT_EQ((std::vector<std::string>{"offer " + kPeer, "cancel"}), engine->calls);
    auto [lock, tables] = state_->lock_sharing_state();
    EXPECT_EQ(tables->session->refusals.at(TransferId{9, 1}), kNoIntroductionReason);
    EXPECT_EQ(tables->session->generation, generation);
}

TEST(IntroductionRequestsTest, AtMostFourPendingAndAnswersResolveThem) {
    IntroductionRequests table;
    std::vector<RequestId> ids;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        auto made = register_introduction(table, std::chrono::seconds(10), "recipient", TransferId{i});
        ASSERT_TRUE(made);
        EXPECT_EQ(made->first, "recipient");
        ids.push_back(made->second);
    }
    EXPECT_FALSE(register_introduction(table, std::chrono::seconds(10), "recipient", TransferId{5}));
    EXPECT_EQ(table.requests.at(ids[0]).sequence, 1u);
    EXPECT_EQ(table.requests.at(ids[0]).deadline, std::chrono::seconds(12));
    EXPECT_EQ(table.deadlines.begin()->second, ids[0]);

    EXPECT_FALSE(resolve_introduction(table, ids[0], kIntroductionAccepted));
    EXPECT_EQ(resolve_introduction(table, ids[1], 3), TransferId{2});
    EXPECT_FALSE(resolve_introduction(table, ids[1], 3)) << "answered twice";
    EXPECT_EQ(table.requests.size(), 2u);
    EXPECT_EQ(table.deadlines.size(), 2u);
    EXPECT_TRUE(register_introduction(table, std::chrono::seconds(11), "recipient", TransferId{6}));
}

TEST_F(SharingStateTest, AcceptChecksFreeSpaceAndAFullDiskLeavesNoPartial) {
    RUN_IN_PRIVATE_MOUNTS([&] { return korvane::test_support::mount_small_tmpfs(folder_.path(), "68m"); },
                          [&] {
                              auto engine = std::make_shared<ScriptedEngine>();
                              const auto dir = storage::open_downloads_folder(folder_.path());
                              struct statvfs stats {};
                              ASSERT_EQ(::fstatvfs(dir->get(), &stats), 0);
                              const std::uint64_t room =
                                  std::uint64_t{stats.f_bavail} * stats.f_frsize - storage::kFreeSpaceMargin;

                              auto generation = attach_ready(engine, room + 1);
                              EXPECT_EQ(state_->accept_offer(kIncoming), send_result::kNoSpace);
                              EXPECT_EQ(engine->calls, std::vector<std::string>{"decline 3"});
                              EXPECT_TRUE(fs::is_empty(folder_.path()));

                              generation = attach_ready(engine, room);
                              engine->calls.clear();
                              ASSERT_EQ(state_->accept_offer(kIncoming), send_result::kDone);
                              const auto job = state_->prepare_save(generation, kIncoming);
                              ASSERT_TRUE(job);
                              ASSERT_TRUE(fs::exists(job->partial));
                              // The download runs into a full disk, and the engine ends the transfer.
                              const std::vector<char> block(1 << 20, 'x');
                              while (::write(engine->download.get(), block.data(), block.size()) > 0) {
                              }
                              EXPECT_EQ(errno, ENOSPC);
                              engine->download.reset();
                              Transfer failed = incoming_offer(room);
                              failed.phase = 2;
                              failed.outcome = 3;
                              engine->transfers = {failed};
                              for (const auto& partial : state_->resync_transfers(generation))
                                  storage::remove_unfinished_download(partial);
                              EXPECT_TRUE(fs::is_empty(folder_.path()));
                              EXPECT_FALSE(state_->prepare_save(generation, kIncoming));
                          });
}

}  // namespace
