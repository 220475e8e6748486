// The live receive engine with frames of real peer sessions, authenticated
// by the session receive path and staged as a relay connection's receiver
// stages them; the manual clock drives every deadline.
#include "corvat/network/receiver/live/staging/live_receive_staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/network/receiver/live/endpoints/staged_endpoints.hpp"
#include "corvat/network/receiver/live/identity_worker.hpp"
#include "support/live_receive_fixture.hpp"

namespace korvane::corvat::network::receiver::live {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::data_packet;
using test::LiveReceiveTest;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Sends frames through staging, lane and worker together, and reads the outcome from the
// receiver's messages, the number of tracked tasks and the log.
class LiveReceiveEngineTest : public LiveReceiveTest {
protected:
    // Admissions of the identity wait for credit that never comes before
    // their deadline.
    void hold_admissions(Local& local) {
        // The hold lasts until the policy is applied again with std::nullopt, which is how later
        // tests let the waiting frames through.
        client::apply_download_bandwidth_policy(*local.context.download_pacing, 1,
                                                relay::circuit::PacerPolicy{0, 8192});
    }

    // A frame that takes the lane's whole byte budget.
    StagedFrame heavy_frame(Local& local, std::string_view text) {
        // The weight is overwritten after the frame is built, so a few bytes of text count as the
        // full budget. While this frame waits in admission it keeps those bytes, and frames that
        // follow for the same identity have to stay in staging.
        StagedFrame staged = frame(local, text);
        staged.byte_weight = static_cast<std::uint32_t>(kLaneByteBudget);
        return staged;
    }

    // Error texts logged when a frame is refused after it was handed to a worker, in logging
    // order. An event without the field yields an empty string, so it still counts and makes a
    // comparison fail.
    std::vector<std::string> refusals() const {
        std::vector<std::string> out;
        for (const auto& event : logged("Live receive refused"))
            out.push_back(event.field("error").value_or(""));
        return out;
    }
    // Error texts of frames turned away by the staging, before a worker had them. They are kept
    // apart from refusals() so that a test can tell which stage said no.
    std::vector<std::string> staging_refusals() const {
        std::vector<std::string> out;
        for (const auto& event : logged("Authenticated live receive refused"))
            out.push_back(event.field("error").value_or(""));
        return out;
    }
};

TEST_F(LiveReceiveEngineTest, AnIdleIdentitysFramesGoStraightToItsHandlerInOrder) {
    Local& local = add_local(1);
    stage(frame(local, "first"));
    auto received = local.receiver->messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, owner_.text());
    EXPECT_EQ(text_of(received[0].payload), "first");
    EXPECT_TRUE(received[0].deadline);
    EXPECT_EQ(received[0].session.session_id, local.receiving->session_id());
    EXPECT_EQ(received[0].session.peer, owner_.public_key().bytes());
    EXPECT_EQ(received[0].session.registration, local.registration);
    // The staging and the identity's worker.
    EXPECT_EQ(manager_->task_tracker.size(), 2u);

    // The three frames travel as one batch, so their order has to survive both the batch and the
    // lane. Index 1 and index 3 of the received list are the first and the last of them.
    StagedFrames batch;
    for (const char* text : {"second", "third", "fourth"})
        batch.push_back(frame(local, text));
    stage(std::move(batch));
    received = local.receiver->messages();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(text_of(received[1].payload), "second");
    EXPECT_EQ(text_of(received[3].payload), "fourth");
    EXPECT_TRUE(refusals().empty());
    // An empty batch is accepted rather than reported as an error.
    EXPECT_TRUE(live::stage_live_frame(staging_, {}, nullptr));
}

TEST_F(LiveReceiveEngineTest, WithoutAHandlerOnlySignallingPacketsAreDelivered) {
    Local& local = add_local(1, false);
    // The packet's payload is 0, 9, 9 and the retained message is 9, 9: the leading byte is not
    // part of what the stream state keeps under "default".
    stage(frame(local, data_packet(3, {0, 9, 9})));
    EXPECT_EQ(manager_->stream_states->retained_messages(local.key, owner_.text(), "default"),
              (std::vector<std::vector<std::uint8_t>>{{9, 9}}));
    EXPECT_TRUE(refusals().empty());

    // The two frames fail differently, and the expected list follows their order: bytes that are
    // no packet are "unsupported", while a media packet is recognised and then refused as
    // "invalid".
    stage(frame(local, "plain bytes"));
    stage(frame(local, data_packet(1, {1, 2})));  // media
    EXPECT_EQ(refusals(), (std::vector<std::string>{"unsupported live payload", "invalid live payload"}));
    const auto events = logged("Live receive refused");
    EXPECT_EQ(events.front().target, kLiveLogTarget);
    // The log carries just the first eight characters of the identity's key.
    EXPECT_EQ(events.front().field("identity"), local.key.substr(0, 8));
}

TEST_F(LiveReceiveEngineTest, ASeventeenthIdentityWaitsUntilTheOldestIdleLaneRetires) {
    for (std::uint32_t n = 1; n <= 17; ++n)
        add_local(n);
    // Sixteen identities each get a worker, which together with the staging makes 17 tracked
    // tasks. The seventeenth is registered but has had no frame yet, so it has no worker.
    for (std::uint32_t n = 0; n < 16; ++n)
        stage(frame(*locals_[n], "busy"));
    EXPECT_EQ(manager_->task_tracker.size(), 17u);

    Local& seventeenth = *locals_[16];
    // With all sixteen workers taken, this frame needs one of the idle lanes to retire first. The
    // task count is 17 again afterwards because one worker left and one came.
    stage(frame(seventeenth, "waited"));
    ASSERT_EQ(seventeenth.receiver->messages().size(), 1u);
    EXPECT_EQ(text_of(seventeenth.receiver->messages()[0].payload), "waited");
    EXPECT_EQ(manager_->task_tracker.size(), 17u);

    // The first identity's lane was the one retired: its next frame needs a
    // worker again, and takes the second identity's place.
    stage(frame(*locals_[0], "again"));
    EXPECT_EQ(locals_[0]->receiver->messages().size(), 2u);
    EXPECT_EQ(manager_->task_tracker.size(), 17u);
    // Waiting for a worker's place is not a refusal, so neither stage has logged one.
    EXPECT_TRUE(refusals().empty());
    EXPECT_TRUE(staging_refusals().empty());
}

TEST_F(LiveReceiveEngineTest, AFrameStagedPastItsSignedExpiryIsDropped) {
    Local& local = add_local(1);
    hold_admissions(local);
    // This frame takes the budget and waits for credit, which leaves the next one in staging,
    // where its own deadline can catch it.
    stage(heavy_frame(local, "held"));
    // The next frame's timestamp is 5 s old when it arrives: 4 s are left.
    test::wall_offset() = 5'000'000'000;
    stage(frame(local, "staged"));
    EXPECT_TRUE(logged("Live receive expired in staging").empty());

    // A frame is valid for 9 s in all. The staged one arrived 5 s old and runs out now, after 4 s;
    // the held one arrived fresh and has 5 s left, so it is not refused yet.
    clock_->advance(4s);
    rt_.run_until_idle();
    const auto expired = logged("Live receive expired in staging");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].target, kStagingLogTarget);
    EXPECT_EQ(expired[0].field("identity"), local.key.substr(0, 8));
    EXPECT_TRUE(refusals().empty());

    // The held frame runs out of time in admission.
    clock_->advance(5s);
    // 4 s and 5 s make up the held frame's 9 s. It expires in the worker's wait for credit and not
    // in staging, hence the different log line and text.
    rt_.run_until_idle();
    EXPECT_EQ(refusals(), std::vector<std::string>{"assigned download rate admission expired"});
    EXPECT_TRUE(local.receiver->messages().empty());
}

// Two frames are waiting in staging and one in admission when the endpoint ends. The staged pair
// shares a single log line, and the frame in admission is refused by the worker under its own
// text.
TEST_F(LiveReceiveEngineTest, AnEndpointsRetirementDropsItsStagedFramesWithOneLog) {
    Local& local = add_local(1);
    hold_admissions(local);
    stage(heavy_frame(local, "held"));
    StagedFrames batch;
    batch.push_back(frame(local, "staged one"));
    batch.push_back(frame(local, "staged two"));
    stage(std::move(batch));

    // Retiring the replay window of the receiving session is what ends the endpoint. The test
    // asserts the result so that a window already retired cannot make the rest pass by accident.
    ASSERT_TRUE(local.receiving->replay_window().retire_replay_window());
    rt_.run_until_idle();
    const auto retired = logged("Live receive staged endpoint retired");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].target, kEndpointsLogTarget);
    EXPECT_EQ(retired[0].field("identity"), local.key.substr(0, 8));
    // The frame in admission came over the same endpoint.
    EXPECT_EQ(refusals(), std::vector<std::string>{"live receive endpoint retired"});

    // Nothing of the endpoint is left to deliver, and the lane still works.
    client::apply_download_bandwidth_policy(*local.context.download_pacing, 1, std::nullopt);
    // The old session ended with its replay window, so a new one is needed before another frame
    // can be authenticated. The identity's registration stays as it was.
    open_session(local);
    stage(frame(local, "fresh"));
    ASSERT_EQ(local.receiver->messages().size(), 1u);
    EXPECT_EQ(text_of(local.receiver->messages()[0].payload), "fresh");
    EXPECT_TRUE(logged("Live receive expired in staging").empty());
}

// The counterpart of the test above: the endpoint has had frames in the lane, but none is there
// any more when it retires, so there is nothing to drop and nothing to log.
TEST_F(LiveReceiveEngineTest, AnEndpointWhoseFramesAllLeftTheLaneRetiresQuietly) {
    Local& local = add_local(1);
    hold_admissions(local);
    stage(heavy_frame(local, "held"));
    stage(frame(local, "staged"));
    // Credit comes: both frames are delivered, the second once the first
    // gave its bytes back.
    client::apply_download_bandwidth_policy(*local.context.download_pacing, 1, std::nullopt);
    // Lifting the hold lets the heavy frame through. Its bytes return to the budget on delivery,
    // and only then does the second frame fit.
    rt_.run_until_idle();
    ASSERT_EQ(local.receiver->messages().size(), 2u);
    EXPECT_EQ(text_of(local.receiver->messages()[1].payload), "staged");

    ASSERT_TRUE(local.receiving->replay_window().retire_replay_window());
    rt_.run_until_idle();
    EXPECT_TRUE(logged("Live receive staged endpoint retired").empty());
    EXPECT_TRUE(refusals().empty());
}

TEST_F(LiveReceiveEngineTest, AWorkerThatThrowsIsReportedOnceAndItsLaneRemoved) {
    Local& local = add_local(1);
    // The receiver throws on the first frame. The second is already in the same lane and is lost
    // with it, which is why no message is recorded.
    local.receiver->throw_next = true;
    StagedFrames batch;
    batch.push_back(frame(local, "thrown"));
    batch.push_back(frame(local, "lost with the lane"));
    stage(std::move(batch));
    EXPECT_EQ(logged("Live receive identity worker panicked").size(), 1u);
    // One task is left, the staging: the failed worker has gone from the tracker and did not take
    // the staging down with it.
    EXPECT_EQ(manager_->task_tracker.size(), 1u);
    EXPECT_TRUE(local.receiver->messages().empty());

    // A later frame of the same identity gets a new lane and worker. The panic count stays at one,
    // so the failure was reported once and did not come back.
    stage(frame(local, "next"));
    ASSERT_EQ(local.receiver->messages().size(), 1u);
    EXPECT_EQ(text_of(local.receiver->messages()[0].payload), "next");
    EXPECT_EQ(logged("Live receive identity worker panicked").size(), 1u);
}

TEST_F(LiveReceiveEngineTest, FramesOfAnOldRegistrationAreRefusedAndItsLaneRemoved) {
    Local& local = add_local(1);
    stage(frame(local, "current"));
    // Both frames are built before the identity is registered again, so they carry the old
    // registration. They are staged at different moments below to reach the two different
    // refusals.
    StagedFrame old_token = frame(local, "old");
    StagedFrame later = frame(local, "later");

    // Registering the same identity a second time replaces its registration. That ends the lane's
    // worker without a frame having to arrive, and leaves just the staging's task.
    register_local_identity(*manager_, local.identity, local.listener);
    rt_.run_until_idle();
    // The old lane's worker saw its registration end.
    EXPECT_EQ(manager_->task_tracker.size(), 1u);
    stage(std::move(old_token));
    EXPECT_EQ(staging_refusals(), std::vector<std::string>{"live receive identity changed"});

    // The new registration needs a receiver of its own before frames made under it can be
    // delivered.
    ASSERT_TRUE(attach_identity_receiver(*manager_, local.key, std::make_shared<test::RecordingReceiver>(),
                                         manager_->access_control));
    renew(local);
    stage(frame(local, "renewed"));
    ASSERT_EQ(local.receiver->messages().size(), 1u);
    EXPECT_EQ(text_of(local.receiver->messages()[0].payload), "renewed");

    unregister_local_identity(*manager_, local.key);
    // The identity now has no registration at all, so the frame is refused as "removed" and not as
    // "changed". The expected list also holds the first refusal, because the log was not cleared
    // in between.
    stage(std::move(later));
    EXPECT_EQ(staging_refusals(),
              (std::vector<std::string>{"live receive identity changed", "live receive identity removed"}));
}

TEST_F(LiveReceiveEngineTest, TheConnectionsEndStopsStagingAndWorkersSilently) {
    Local& local = add_local(1);
    Local& other = add_local(2);
    stage(frame(local, "done"));
    stage(frame(other, "done"));
    EXPECT_EQ(manager_->task_tracker.size(), 3u);
    // Cleared so that the check for no events covers just what the connection's end causes.
    sink_.clear();

    // The three tasks, one staging and two workers, all finish from this alone, while the manager
    // keeps running.
    connection_stop_.reset();
    rt_.run_until_idle();
    EXPECT_EQ(manager_->task_tracker.size(), 0u);
    EXPECT_TRUE(sink_.events().empty());
    // Staging into a connection that has ended fails at the call itself, so the caller learns of
    // it although no task is left to log anything.
    EXPECT_EQ(live::stage_live_frame(
                  staging_,
                  [&] {
                      StagedFrames frames;
                      frames.push_back(frame(other, "late"));
                      return frames;
                  }(),
                  nullptr)
                  .error(),
              StageLiveFrameError::DispatcherStopped);
}

TEST_F(LiveReceiveEngineTest, AFullBatchChannelIsRefused) {
    Local& local = add_local(1);
    // Nothing runs in between: the staging takes no batch.
    for (std::size_t n = 0; n < kBatchChannelCapacity; ++n) {
        StagedFrames frames;
        frames.push_back(frame(local, "queued"));
        ASSERT_TRUE(stage_live_frame(staging_, std::move(frames), nullptr));
    }
    StagedFrames frames;
    frames.push_back(frame(local, "one too many"));
    EXPECT_EQ(stage_live_frame(staging_, std::move(frames), nullptr).error(), StageLiveFrameError::CapacityInvariant);
    rt_.run_until_idle();
    // The refused batch leaves the queue intact: the batches accepted before it are all delivered,
    // and "one too many" is not among them.
    EXPECT_EQ(local.receiver->messages().size(), kBatchChannelCapacity);
}

// The worker on its own, with watches the test holds.
class IdentityWorkerTest : public LiveReceiveEngineTest {
protected:
    // The sending ends of what the worker listens to. The watches and the delivery channel are
    // optional so that a test can drop one with reset(), which is how a retired lane or a closed
    // connection looks to the worker.
    struct Harness {
        std::shared_ptr<LaneSignal> signal;
        rt::mpsc::Receiver<std::shared_ptr<LaneSignal>> ready;
        std::optional<rt::watch::Sender<bool>> connection;
        std::optional<rt::watch::Sender<bool>> lane;
        std::optional<rt::mpsc::Sender<LiveDelivery>> deliveries;
        // Stands in for the lane's byte budget. A permit travels with its delivery, so a full
        // count afterwards shows that the worker let go of the item.
        rt::Semaphore budget{kLaneByteBudget};
    };

    // Builds one worker without the staging around it and returns once the worker is idle. From
    // then on it has its watches, and a stop made by the test reaches it while it is running.
    std::unique_ptr<Harness> start_worker(Local& local) {
        auto [ready_sender, ready] = rt::mpsc::channel<std::shared_ptr<LaneSignal>>(kReadyChannelCapacity);
        auto harness = std::make_unique<Harness>(Harness{.signal = std::make_shared<LaneSignal>(local.key, 1),
                                                         .ready = std::move(ready),
                                                         .connection = std::nullopt,
                                                         .lane = std::nullopt,
                                                         .deliveries = std::nullopt});
        auto [connection, connection_watch] = rt::watch::channel(false);
        auto [lane, lane_watch] = rt::watch::channel(false);
        auto [deliveries, delivery_receiver] = rt::mpsc::channel<LiveDelivery>(kWorkerChannelCapacity);
        harness->connection.emplace(std::move(connection));
        harness->lane.emplace(std::move(lane));
        harness->deliveries.emplace(std::move(deliveries));
        std::optional<rt::watch::Receiver<bool>> active;
        // The subscription is taken from the current registration, so a later registration or
        // removal shows up on it. The identity has to be registered already: without an entry,
        // active stays empty and is still dereferenced below.
        manager_->identities.visit(local.key,
                                   [&](const LocalIdentityEntry& entry) { active = entry.active.subscribe(); });
        IdentityWorkerInputs inputs{
            .manager = manager_,
            .lane = LaneHandle{harness->signal, std::move(ready_sender)},
            .shutdown = manager_->shutdown.subscribe(),
            .connection_stop = std::move(connection_watch),
            .identity_active = std::move(*active),
            .lane_retirement = std::move(lane_watch),
            .worker_permit = worker_permits_.try_acquire().value(),
            .deliveries = std::move(delivery_receiver),
        };
        workers_.push_back(rt_.spawn(run_live_identity_worker(std::move(inputs))));
        rt_.run_until_idle();
        return harness;
    }

    // Does by hand what a lane needs for a delivery: count it, take its bytes, send it. The count
    // is raised before the send, so the worker, which lowers it when done, cannot bring it below
    // zero.
    void hand(Harness& harness, StagedFrame staged, std::optional<rt::Instant> deadline = std::nullopt) {
        harness.signal->in_flight.fetch_add(1);
        auto permit = harness.budget.try_acquire(staged.byte_weight).value();
        ASSERT_TRUE(harness.deliveries->try_send(LiveDelivery{std::move(staged), deadline, std::move(permit)}));
        rt_.run_until_idle();
    }

    rt::Semaphore worker_permits_{kMaxIdentityWorkers};
    std::vector<rt::JoinHandle<void>> workers_;
};

TEST_F(IdentityWorkerTest, EachStopDuringAdmissionRefusesTheFrameWithItsText) {
    struct Row {
        const char* refusal;
        std::function<void(Local&, Harness&)> stop;
        // Whether the worker goes on with the next frame.
        bool goes_on;
    };
    // The shutdown row comes last because it stops the whole manager, and workers started after it
    // would find the shutdown already set. The other rows affect one identity or one harness.
    const std::vector<Row> rows = {
        {"live receive endpoint retired",
         [](Local& local, Harness&) { ASSERT_TRUE(local.receiving->replay_window().retire_replay_window()); }, true},
        {"live receive lane retired", [](Local&, Harness& harness) { harness.lane.reset(); }, false},
        {"live receive connection closed", [](Local&, Harness& harness) { harness.connection.reset(); }, false},
        {"live receive identity changed",
         [this](Local& local, Harness&) { register_local_identity(*manager_, local.identity, local.listener); }, false},
        {"live receive shutdown", [this](Local&, Harness&) { manager_->shutdown.send_replace(true); }, false},
    };
    std::uint32_t n = 1;
    for (const Row& row : rows) {
        sink_.clear();
        // Each row has an identity of its own, so a retired session or a replaced registration
        // does not carry over to the next row.
        Local& local = add_local(n++);
        hold_admissions(local);
        auto harness = start_worker(local);
        hand(*harness, frame(local, "held"));
        // No refusal yet proves that the frame is waiting for credit, so the stop that follows
        // meets it in the middle of admission.
        EXPECT_TRUE(refusals().empty()) << row.refusal;
        row.stop(local, *harness);
        rt_.run_until_idle();
        EXPECT_EQ(refusals(), std::vector<std::string>{row.refusal});
        EXPECT_EQ(harness->signal->in_flight.load(), 0u);
        // An endpoint's end concerns just its own frames, so that worker goes on; the other four
        // stops end the worker.
        EXPECT_EQ(workers_.back().is_finished(), !row.goes_on) << row.refusal;
        // Every item's bytes came back.
        EXPECT_EQ(harness->budget.available_permits(), kLaneByteBudget) << row.refusal;
    }
}

TEST_F(IdentityWorkerTest, AStagedDeadlineThatPassedRefusesTheDelivery) {
    Local& local = add_local(1, false);
    auto harness = start_worker(local);
    // The deadline is passed in directly and already 1 ms old, so the frame is refused although
    // nothing holds up its admission.
    hand(*harness, frame(local, data_packet(2, {}, 3)), clock_->now() - 1ms);
    EXPECT_EQ(refusals(), std::vector<std::string>{"live receive deadline expired"});
    // With time left the data reaches the listener.
    hand(*harness, frame(local, data_packet(0, {1})), clock_->now() + 1s);
    EXPECT_EQ(refusals().size(), 1u);
}

TEST_F(IdentityWorkerTest, ReadinessIsSignalledOncePerQueuedSignal) {
    Local& local = add_local(1);
    auto harness = start_worker(local);
    // The idle worker asked for work once.
    EXPECT_TRUE(harness->signal->ready_queued.load());
    // The first receive takes the worker's single request; the second finds nothing, since an idle
    // worker does not ask again while its signal is queued.
    ASSERT_TRUE(harness->ready.try_receive());
    EXPECT_FALSE(harness->ready.try_receive());

    // A channel with one slot makes both outcomes visible: two signals of one lane fit because the
    // second is not sent, and signals of two lanes do not.
    auto [sender, receiver] = rt::mpsc::channel<std::shared_ptr<LaneSignal>>(1);
    LaneHandle lane{std::make_shared<LaneSignal>(local.key, 2), sender};
    signal_lane_ready(lane);
    signal_lane_ready(lane);
    EXPECT_EQ(receiver.size(), 1u);
    EXPECT_TRUE(logged("Live receive readiness invariant failed").empty());

    // Taken, but the channel is still full with another lane's signal.
    ASSERT_TRUE(receiver.try_receive());
    // Clears the mark as the taking side would, so that the lane may signal again.
    lane.signal->ready_queued = false;
    LaneHandle other{std::make_shared<LaneSignal>(local.key, 3), sender};
    signal_lane_ready(other);
    signal_lane_ready(lane);
    const auto failed = logged("Live receive readiness invariant failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "no available capacity");
    // The mark is cleared again after the failed send. Were it left set, later calls would take a
    // signal for queued and the lane would stay silent.
    EXPECT_FALSE(lane.signal->ready_queued.load());
}

TEST(LiveRefusalLog, NamesTheIdentityByAtMostEightBytes) {
    platform::logging::TestSink sink;
    // Five letters of two bytes each make ten bytes, and the cut at eight falls between letters,
    // so four of them remain.
    log_live_refusal("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", LiveRefusal::InvalidPayload);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("identity"), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    EXPECT_EQ(events[0].field("error"), "invalid live payload");
    // Nine bytes, with the two-byte letter lying across the limit. Cutting at eight would split
    // it, so the whole letter is left out and seven bytes remain.
    log_live_refusal("abcdefg\xc3\xa9", LiveRefusal::InvalidPayload);
    EXPECT_EQ(sink.events()[1].field("identity"), "abcdefg");
}

}  // namespace
}  // namespace korvane::corvat::network::receiver::live
