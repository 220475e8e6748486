// The sharing link against a scripted engine and mesh handle on a manual
// clock: verified downloads saved into a real folder (a burst beyond the
// channel included), the shutdown order, a replaced session, the end codes,
// Home frames (hostile ones counted, stale ones ignored, departures after
// the access set) and introduction requests with their timing.
#include "mesh_vpn/sharing/link/sharing_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "mesh_vpn/sharing/introductions/introductions.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/sharing_stand_ins.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = korvane::platform::runtime;
namespace vm = korvane::mesh_vpn::vpn_messages;
namespace link = korvane::mesh_vpn::sharing::link;
namespace mesh = korvane::mesh_vpn::mesh;
namespace telemetry = korvane::mesh_vpn::telemetry;
using namespace korvane::mesh_vpn::sharing;
using korvane::mesh_vpn::errors::HomeAdmissionRefusal;
using korvane::mesh_vpn::errors::HomeRefusalKind;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::platform::logging::Level;
using korvane::platform::logging::TestSink;
using korvane::test_support::identity_text_of_seed;
using korvane::test_support::ScriptedEngine;
using korvane::test_support::source_in;
using korvane::test_support::StandInKeeper;

const std::string kDevice = identity_text_of_seed(1);
const std::string kHost = identity_text_of_seed(2);
const std::string kLaptop = identity_text_of_seed(3);
const std::string kPhone = identity_text_of_seed(4);
constexpr std::string_view kTarget = link::kLinkLogTarget;

// The mesh handle's operations, noted in the engine's call list so that
// their order against the engine's own calls shows.
struct ScriptedMesh : link::SharingMesh {
    explicit ScriptedMesh(std::shared_ptr<ScriptedEngine> engine, std::shared_ptr<rt::ManualClock> clock)
        : engine(std::move(engine)), clock(std::move(clock)) {}

    const std::string& local_identity() const override { return local; }
    rt::CancellationToken cancellation() const override { return token; }
    std::optional<std::string> sharing_lane_identity() const override { return lanes; }
    std::expected<std::shared_ptr<link::LinkEngine>, link::FileTransferError> start_engine(
        rt::mpsc::Receiver<mesh::FileTransferFrame>, std::shared_ptr<link::TransferObserver> observer,
        link::FileTransferTimings timings) override {
        if (refuse) return std::unexpected(*refuse);
        sink = std::move(observer);
        started_with = timings;
        return engine;
    }
    std::expected<void, ServiceError> check_live_home_session(std::string_view, const link::HomeEndpoint&) override {
        if (live) return {};
        return std::unexpected(ServiceError{ServiceError::Security{"no live session"}});
    }
    bool set_identity_member_access(std::shared_ptr<const std::set<std::string>> members) override {
        engine->calls.push_back("access " + std::to_string(members->size()));
        access = *members;
        return registered;
    }
    std::expected<void, std::string> invalidate_peer_session(std::string_view peer) override {
        engine->calls.push_back("invalidate " + std::string(peer));
        return {};
    }
    rt::Task<std::expected<void, ServiceError>> send_circuit_only(std::string peer,
                                                                  std::vector<std::uint8_t> payload) override {
        sends.push_back({clock->now(), peer, std::move(payload)});
        co_return std::expected<void, ServiceError>{};
    }

    struct Send {
        rt::Instant at;
        std::string peer;
        std::vector<std::uint8_t> payload;
    };
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<rt::ManualClock> clock;
    std::string local = kDevice;
    rt::CancellationToken token;
    std::optional<std::string> lanes = kHost;
    std::optional<link::FileTransferError> refuse;
    std::shared_ptr<link::TransferObserver> sink;
    std::optional<link::FileTransferTimings> started_with;
    bool live = true;
    bool registered = true;
    std::set<std::string> access;
    std::vector<Send> sends;
};

TransferId id_of(std::uint8_t n) {
    TransferId id{};
    id[0] = 0xd0;
    id[15] = n;
    return id;
}

Transfer incoming(std::uint8_t n) {
    Transfer offer;
    offer.peer = kLaptop;
    offer.file_name = "report-" + std::to_string(n) + ".pdf";
    offer.id = id_of(n);
    offer.total_bytes = 5;
    offer.phase = 4;
    offer.incoming = 1;
    return offer;
}

vm::Bytes directory_frame(std::uint64_t revision, const std::vector<std::string>& members,
                          vm::HomeSharingState sharing = vm::HomeSharingState::Available) {
    std::vector<vm::HomeDirectoryMember> listed;
    for (const auto& member : members)
        listed.push_back(vm::HomeDirectoryMember{member, "Device " + member.substr(0, 4), vm::HomeMemberRole::Member});
    flatbuffers::FlatBufferBuilder builder;
    auto frame = vm::encode_home_directory(builder, revision, sharing, listed);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(vm::Bytes{});
}

mesh::EngineMessage home_frame(vm::Bytes payload, std::string sender = kHost, bool authenticated = true) {
    mesh::EngineMessage message;
    message.sender = std::move(sender);
    message.payload = std::move(payload);
    message.delivery.authenticated = authenticated;
    return message;
}

class SharingLinkTest : public ::testing::Test {
protected:
    SharingLinkTest() {
        state_ = new_sharing_state(SharingStateInputs{
            .downloads_override = folder_.path(),
            .downloads_dir = [](const auto& path) { return path; },
            .visibility = kVisible,
            .on_change = nullptr,
            .keeper = keeper_,
        });
    }
    ~SharingLinkTest() override {
        if (link_ && !link_->is_finished()) finish();
    }

    void start() {
        auto [frames_tx, frames_rx] = rt::mpsc::channel<mesh::EngineMessage>(mesh::kHomeDirectoryQueueCapacity);
        auto [transfer_tx, transfer_rx] = rt::mpsc::channel<mesh::FileTransferFrame>(8);
        frames_.emplace(std::move(frames_tx));
        transfer_frames_.emplace(std::move(transfer_tx));
        link::SharingLinkInputs inputs{
            .host_identity = kHost,
            .sharing = state_,
            .mesh = mesh_,
            .home_frames = std::move(frames_rx),
            .transfer_frames = std::move(transfer_rx),
            .directory_generation = generation_cell_,
            .end = end_,
            .may_share = 1,
            .cancellation = token_,
            .status_hub = hub_,
            .clock = clock_,
        };
        link_.emplace(runtime_.spawn(link::sharing_link_task(std::move(inputs))));
        settle([&] { return attached() || link_->is_finished(); });
    }
    // Drives the runtime until `done` holds (bounded by real time).
    template <class F>
    bool settle(F done) {
        return korvane::test_support::eventually(
            [&] {
                runtime_.run_until_idle();
                return done();
            },
            std::chrono::seconds(5));
    }
    bool attached() {
        auto [lock, tables] = state_->lock_sharing_state();
        return tables->session.has_value() && tables->session->engine == engine_;
    }
    std::uint64_t generation() {
        auto [lock, tables] = state_->lock_sharing_state();
        return tables->session ? tables->session->generation : 0;
    }
    std::expected<void, ServiceError> finish() {
        token_.cancel();
        EXPECT_TRUE(settle([&] { return link_->is_finished(); }));
        auto result = link_->try_join();
        if (!result || !*result) return std::unexpected(ServiceError{ServiceError::State{"link task failed"}});
        return **result;
    }
    std::uint64_t dropped() { return telemetry::read_status_snapshot(*hub_).packets_dropped; }
    void deliver(mesh::EngineMessage frame) {
        ASSERT_TRUE(frames_->try_send(std::move(frame)).has_value());
        runtime_.run_until_idle();
    }
    // Offers the engine knows about, accepted into the downloads folder.
    void accept_incoming(std::uint8_t count) {
        deliver(home_frame(directory_frame(1, {kLaptop})));
        for (std::uint8_t n = 1; n <= count; ++n)
            engine_->transfers.push_back(incoming(n));
        mesh_->sink->transfers_changed();
        runtime_.run_until_idle();
        for (std::uint8_t n = 1; n <= count; ++n)
            ASSERT_EQ(state_->accept_offer(id_of(n)), send_result::kDone);
    }
    // The partial file of `n` with the five bytes of its download.
    void write_download(std::uint8_t n) {
        auto [lock, tables] = state_->lock_sharing_state();
        std::ofstream(tables->session->downloads_in_progress.at(id_of(n)).partial) << "bytes";
    }
    std::size_t count_calls(std::string_view call) const {
        return static_cast<std::size_t>(std::count(engine_->calls.begin(), engine_->calls.end(), call));
    }

    korvane::test_support::TempFolder folder_;
    rt::Runtime runtime_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    std::shared_ptr<StandInKeeper> keeper_ = std::make_shared<StandInKeeper>();
    std::shared_ptr<SharingState> state_;
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedMesh> mesh_ = std::make_shared<ScriptedMesh>(engine_, clock_);
    std::shared_ptr<std::atomic<std::uint64_t>> generation_cell_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<link::SharingLinkEnd> end_ = std::make_shared<link::SharingLinkEnd>();
    rt::CancellationToken token_;
    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> frames_;
    std::optional<rt::mpsc::Sender<mesh::FileTransferFrame>> transfer_frames_;
    std::optional<rt::JoinHandle<std::expected<void, ServiceError>>> link_;
};

TEST_F(SharingLinkTest, StartsTheEngineWithItsTimingsAndVisibilityThenDetachesWithStopCode8) {
    state_->set_visibility(kHidden);
    start();
    ASSERT_TRUE(mesh_->started_with);
    EXPECT_EQ(mesh_->started_with->initial_resend, std::chrono::seconds(2));
    EXPECT_EQ(mesh_->started_with->delayed_ack, std::chrono::milliseconds(40));
    EXPECT_EQ(mesh_->started_with->progress_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"hidden"});
    state_->set_visibility(kVisible);
    runtime_.run_until_idle();
    EXPECT_EQ(engine_->calls.back(), "visible");

    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(engine_->calls.back(), "stop 8");
    EXPECT_EQ(keeper_->ended, std::vector<std::uint8_t>{link::kSessionEnded});
    EXPECT_FALSE(attached());
}

TEST_F(SharingLinkTest, AnEngineThatRefusesItsTimingsEndsTheLinkBeforeAnySession) {
    mesh_->refuse = link::FileTransferError{korvane::corvat::file_transfer::io::FileTransferErrorKind::InvalidTimings};
    start();
    ASSERT_TRUE(settle([&] { return link_->is_finished(); }));
    auto result = link_->try_join();
    ASSERT_TRUE(result && *result);
    ASSERT_FALSE(**result);
    EXPECT_EQ(korvane::mesh_vpn::errors::to_string((**result).error()),
              "configuration error: file transfer engine rejected: InvalidTimings");
    EXPECT_EQ(generation(), 0u);
    EXPECT_TRUE(keeper_->ended.empty());
}

TEST_F(SharingLinkTest, FiveVerifiedDownloadsInOneBurstAreAllSaved) {
    TestSink logs;
    start();
    accept_incoming(5);
    for (std::uint8_t n = 1; n <= 5; ++n)
        write_download(n);
    // One burst from the engine's task: the channel holds four.
    for (std::uint8_t n = 1; n <= 5; ++n)
        mesh_->sink->download_verified(id_of(n));
    ASSERT_TRUE(settle([&] { return count_calls("commit saved") == 5; }));
    for (std::uint8_t n = 1; n <= 5; ++n)
        EXPECT_TRUE(fs::exists(folder_.path() / ("report-" + std::to_string(n) + ".pdf"))) << int(n);
    EXPECT_EQ(logs.count(kTarget, "a verified download could not be queued for saving"), 0u);
    ASSERT_TRUE(finish().has_value());
}

TEST_F(SharingLinkTest, AVerifiedDownloadAfterTheChannelClosedIsDroppedWithAWarning) {
    TestSink logs;
    auto [sender, receiver] = rt::mpsc::channel<TransferId>(link::kVerifiedDownloadSlots);
    link::TransferEventSink sink(rt::Notify(), std::move(sender));
    receiver.close();
    sink.on_download_verified(id_of(1));
    EXPECT_TRUE(sink.take_overflow().empty());
    EXPECT_EQ(logs.count(kTarget, "a verified download could not be queued for saving"), 1u);
}

TEST_F(SharingLinkTest, CancellationDuringASaveCommitsItBeforeTheSessionIsDetached) {
    start();
    accept_incoming(1);
    write_download(1);
    // The link wakes for the verified download first and starts its save;
    // the session's end arrives while the save runs.
    mesh_->sink->download_verified(id_of(1));
    token_.cancel();
    ASSERT_TRUE(finish().has_value());
    const fs::path saved = folder_.path() / "report-1.pdf";
    const auto commit = std::find(engine_->calls.begin(), engine_->calls.end(), "commit saved");
    const auto stop = std::find(engine_->calls.begin(), engine_->calls.end(), "stop 8");
    ASSERT_NE(commit, engine_->calls.end());
    EXPECT_LT(commit, stop);
    EXPECT_TRUE(fs::exists(saved)) << "the saved file was cleaned up as unfinished";
}

TEST_F(SharingLinkTest, ASessionReplacedByANewerOneEndsWithoutCleanupOrStopCode) {
    TestSink logs;
    start();
    accept_incoming(1);
    auto newer = std::make_shared<ScriptedEngine>();
    auto [sender, receiver] = rt::mpsc::unbounded_channel<IntroductionAsk>();
    state_->attach_session(newer, std::move(sender), 1);
    keeper_->ended.clear();
    // The replaced session's introduction channel is closed now; the link
    // stays idle rather than reading it again and again.
    runtime_.run_until_idle();
    end_->store(link::kDeviceNoLongerAllowed);
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(count_calls("stop 8"), 0u);
    EXPECT_TRUE(keeper_->ended.empty()) << "the newer session was ended by the old link";
    EXPECT_TRUE(newer->calls.empty());
    EXPECT_EQ(logs.count(kTarget, "unfinished download cleanup failed"), 0u);
}

TEST(SharingLinkEnd, TheFirstRecordedOutcomeGivesTheEndCode) {
    struct Case {
        const char* name;
        std::expected<void, ServiceError> outcome;
        std::uint8_t code;
    };
    const auto refused = [](HomeAdmissionRefusal refusal) {
        return std::expected<void, ServiceError>(
            std::unexpected(ServiceError{ServiceError::HomeRejected{refusal, "refused"}}));
    };
    const std::vector<Case> cases{
        {"success", {}, 15},
        {"device no longer allowed", refused(HomeAdmissionRefusal::access_denied(std::nullopt)), 16},
        {"busy host", refused(HomeAdmissionRefusal(HomeRefusalKind::Busy)), 15},
        {"worker stopped", std::unexpected(ServiceError{ServiceError::State{"VPN worker stopped unexpectedly"}}), 15},
    };
    for (const auto& c : cases) {
        link::SharingLinkEnd end;
        EXPECT_EQ(link::sharing_link_end_code(end), 15) << c.name;
        link::sharing_link_record_end(end, c.outcome);
        EXPECT_EQ(link::sharing_link_end_code(end), c.code) << c.name;
    }
    TestSink logs;
    link::SharingLinkEnd end;
    link::sharing_link_record_end(end, refused(HomeAdmissionRefusal::access_denied(std::nullopt)));
    link::sharing_link_record_end(end, {});
    EXPECT_EQ(link::sharing_link_end_code(end), 16);
    EXPECT_EQ(logs.count(kTarget, "Home sharing link end was already recorded"), 1u);
}

TEST_F(SharingLinkTest, TheRecordedEndCodeReachesTheDetachedSession) {
    start();
    link::sharing_link_record_end(
        *end_, std::unexpected(ServiceError{ServiceError::HomeRejected{
                   HomeAdmissionRefusal::access_denied(std::nullopt), "This device is no longer allowed"}}));
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(keeper_->ended, std::vector<std::uint8_t>{link::kDeviceNoLongerAllowed});
}

TEST_F(SharingLinkTest, OnlyNewerSnapshotsFromTheHostChangeTheDirectory) {
    start();
    deliver(home_frame(directory_frame(3, {kLaptop, kPhone})));
    EXPECT_EQ(generation_cell_->load(), 3u);
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"visible", "access 3", "peers 2"}));
    EXPECT_EQ(mesh_->access, (std::set<std::string>{kHost, kLaptop, kPhone}));
    EXPECT_EQ(state_->view()->members.size(), 2u);
    const auto calls = engine_->calls;

    struct Case {
        const char* name;
        vm::Bytes frame;
        std::string sender = kHost;
        bool authenticated = true;
        bool live = true;
    };
    const std::vector<Case> hostile{
        {"stale revision", directory_frame(2, {kLaptop})},
        {"equal revision", directory_frame(3, {kLaptop})},
        {"another member", directory_frame(9, {kLaptop}), kPhone},
        {"unauthenticated path", directory_frame(9, {kLaptop}), kHost, false},
        {"ended session", directory_frame(9, {kLaptop}), kHost, true, false},
        {"lists this device", directory_frame(9, {kLaptop, kDevice})},
        {"lists the host", directory_frame(9, {kLaptop, kHost})},
        {"not a directory frame", vm::Bytes{1, 2, 3, 4, 'R', 'L', 'H', 'D'}},
    };
    for (const auto& c : hostile) {
        mesh_->live = c.live;
        const auto before = dropped();
        deliver(home_frame(c.frame, c.sender, c.authenticated));
        EXPECT_EQ(dropped(), before + 1) << c.name;
        EXPECT_EQ(engine_->calls, calls) << c.name;
        EXPECT_EQ(generation_cell_->load(), 3u) << c.name;
        EXPECT_EQ(state_->view()->members.size(), 2u) << c.name;
    }
    ASSERT_TRUE(finish().has_value());
}

TEST_F(SharingLinkTest, ADepartedMemberLosesItsSessionAfterPeersAndAccessLeftIt) {
    TestSink logs;
    start();
    deliver(home_frame(directory_frame(1, {kLaptop, kPhone})));
    engine_->calls.clear();
    deliver(home_frame(directory_frame(2, {kLaptop})));
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"peers 2", "access 2", "invalidate " + kPhone}));
    EXPECT_EQ(*engine_->peers, (TransferPeerSet{kLaptop}));

    // Sharing switched off on the host: the engine hears reason 3.
    engine_->calls.clear();
    deliver(home_frame(directory_frame(3, {}, vm::HomeSharingState::SwitchedOff)));
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"peers 3", "access 1", "invalidate " + kLaptop}));

    // Access that cannot be installed is logged; the directory still applies.
    mesh_->lanes.reset();
    deliver(home_frame(directory_frame(4, {kPhone})));
    EXPECT_EQ(generation_cell_->load(), 4u);
    EXPECT_EQ(logs.count(kTarget, "Home member access could not be updated"), 1u);
    ASSERT_TRUE(finish().has_value());
}

class SharingIntroductionTest : public SharingLinkTest {
protected:
    // A hidden device with a Home of four members and one it offers to.
    void start_hidden() {
        state_->set_visibility(kHidden);
        start();
        members_ = {kLaptop, kPhone, identity_text_of_seed(5), identity_text_of_seed(6), identity_text_of_seed(7)};
        deliver(home_frame(directory_frame(1, members_)));
    }
    // Offers a file to `member`; the engine lists the transfer (and the
    // link knows it) before the link hears the request.
    TransferId offer_to(const std::string& member) {
        Transfer outgoing;
        outgoing.peer = member;
        outgoing.file_name = "outgoing.txt";
        outgoing.id = engine_->next_offer;
        outgoing.phase = 3;
        engine_->transfers.push_back(outgoing);
        mesh_->sink->transfers_changed();
        runtime_.run_until_idle();
        auto offered = state_->offer_file(member, source_in(folder_.path()));
        EXPECT_EQ(offered, outgoing.id);
        runtime_.run_until_idle();
        return outgoing.id;
    }
    void advance(std::chrono::milliseconds step) {
        clock_->advance(step);
        runtime_.run_until_idle();
    }
    vm::IntroductionRequestId sent_request(std::size_t index) const {
        const auto& payload = mesh_->sends.at(index).payload;
        auto request = vm::decode_home_directory_for_host(payload, kDevice);
        EXPECT_TRUE(request.has_value());
        return request ? request->request_id : vm::IntroductionRequestId{};
    }
    std::vector<std::string> members_;
};

TEST_F(SharingIntroductionTest, AnUnansweredRequestIsSentAt0And2And4SecondsAndGivenUpAt6) {
    TestSink logs;
    start_hidden();
    const auto begin = clock_->now();
    offer_to(kLaptop);
    ASSERT_EQ(mesh_->sends.size(), 1u);
    EXPECT_EQ(mesh_->sends[0].peer, kHost);
    advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(mesh_->sends.size(), 1u);
    advance(std::chrono::milliseconds(1));
    advance(std::chrono::seconds(2));
    ASSERT_EQ(mesh_->sends.size(), 3u);
    EXPECT_EQ(mesh_->sends[1].at - begin, std::chrono::seconds(2));
    EXPECT_EQ(mesh_->sends[2].at - begin, std::chrono::seconds(4));
    EXPECT_EQ(sent_request(0), sent_request(2)) << "a resend is the same request";
    EXPECT_EQ(logs.count(kTarget, "Home host did not answer an introduction request"), 0u);
    advance(std::chrono::seconds(2));
    EXPECT_EQ(mesh_->sends.size(), 3u);
    EXPECT_EQ(logs.count(kTarget, "Home host did not answer an introduction request"), 1u);
    EXPECT_EQ(count_calls("cancel"), 0u) << "giving up leaves the transfer to the engine";
    EXPECT_FALSE(clock_->next_wake()) << "nothing is pending any more";
    ASSERT_TRUE(finish().has_value());
}

TEST_F(SharingIntroductionTest, AnswersResolveRequestsAndAFifthRequestIsRefused) {
    start_hidden();
    for (std::size_t n = 0; n < 4; ++n)
        offer_to(members_[n]);
    ASSERT_EQ(mesh_->sends.size(), 4u);
    engine_->calls.clear();
    const auto fifth = offer_to(members_[4]);
    EXPECT_EQ(mesh_->sends.size(), 4u) << "a fifth request is not sent";
    {
        auto [lock, tables] = state_->lock_sharing_state();
        EXPECT_EQ(tables->session->refusals.at(fifth), kNoIntroductionReason);
    }

    // The host grants the first and refuses the second; a late answer to an
    // unknown request changes nothing.
    auto granted = vm::encode_introduction_result(sent_request(0), std::nullopt);
    auto refused = vm::encode_introduction_result(sent_request(1), vm::IntroductionRefusal::TargetUnavailable);
    ASSERT_TRUE(granted && refused);
    engine_->calls.clear();
    deliver(home_frame(*granted));
    EXPECT_TRUE(engine_->calls.empty());
    deliver(home_frame(*refused));
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"cancel"});
    deliver(home_frame(*refused));
    EXPECT_EQ(engine_->calls, std::vector<std::string>{"cancel"});

    // The two answered requests are not sent again at their deadline.
    advance(std::chrono::seconds(2));
    EXPECT_EQ(mesh_->sends.size(), 6u);
    ASSERT_TRUE(finish().has_value());
}

TEST(IntroductionDeadlines, DueRequestsComeInDeadlineAndSequenceOrder) {
    IntroductionRequests table;
    const std::chrono::nanoseconds start(std::chrono::seconds(100));
    const auto first = register_introduction(table, start, "a", id_of(1));
    const auto second = register_introduction(table, start, "b", id_of(2));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(introductions::first_introduction_deadline(table), start + std::chrono::seconds(2));
    EXPECT_TRUE(introductions::take_due_introductions(table, start + std::chrono::milliseconds(1999)).empty());
    auto due = introductions::take_due_introductions(table, start + std::chrono::seconds(2));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].recipient, "a");
    EXPECT_EQ(due[1].recipient, "b");
    EXPECT_TRUE(due[0].resend && due[1].resend);
    EXPECT_EQ(table.requests.at(first->second).sends, 2u);
    // Answered in between: its queue entry is skipped.
    resolve_introduction(table, first->second, kIntroductionAccepted);
    due = introductions::take_due_introductions(table, start + std::chrono::seconds(4));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].recipient, "b");
    due = introductions::take_due_introductions(table, start + std::chrono::seconds(6));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_FALSE(due[0].resend);
    EXPECT_EQ(due[0].transfer, id_of(2));
    EXPECT_TRUE(table.requests.empty());
    EXPECT_FALSE(introductions::first_introduction_deadline(table));
}

}  // namespace
