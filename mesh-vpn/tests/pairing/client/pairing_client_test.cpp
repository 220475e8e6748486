// The device side of pairing on a manual clock against the real pairing
// host: the device's relay client is a scripted channel pair whose sends
// reach `handle_pairing_frame` and whose incoming queue carries the host's
// answers and the status pusher's frames; the test plays the host's
// enrollment. Resends and deadlines, the challenge's time bounds, the
// user's decisions, cancellation on either side of the challenge, a full
// event queue and a failed send.
#include "mesh_vpn/pairing/client/pairing_client.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::pairing::client {
namespace {

namespace rt = platform::runtime;
using test_support::client_identity;
using test_support::host_identity;
using namespace std::chrono_literals;

// Runs the pairing client and a real host on one single-threaded runtime, with time moved by hand.
// Frames the client sends go through ScriptedRelay into Wire, which records them, may fail or hang
// them, and otherwise hands them to the host; answers and pushed statuses return through
// Wire::deliver into the client's incoming queue. The fixture holds the other ends of the event
// and decision queues and so plays the window. SetUp must run before start(), and start() before
// anything is delivered. Results are read once the runtime is idle.
constexpr std::string_view kTarget = kPairingClientLogTarget;

// The fixed seed gives the device the same key in each run, so its identity can be compared with a
// constant one.
relay::crypto::IdentityKey client_key() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return relay::crypto::IdentityKey::from_seed(seed);
}

// The id fills every byte of the session id, so records made with 1 and 2 cannot match each other
// in the session checks below.
corvat::events::PreparedPeerSession session_record(std::uint8_t id, rt::Instant expiry) {
    corvat::events::PreparedPeerSession record;
    record.expiry = expiry;
    record.session_id.fill(id);
    return record;
}

// Both ends of the scripted relay: what the device sent and when, and the
// host's side that answers and pushes into the device's incoming queue.
struct Wire : host::PairingSessionLink {
    // The second is counted from Wire::origin and cut to whole seconds, so a send at 3.9 s is
    // listed under 3.
    struct Sent {
        long second;
        PairingMessage message;
    };

    std::shared_ptr<rt::ManualClock> clock;
    rt::Instant origin;
    std::shared_ptr<host::PairingHost> host;
    // Empty until start() fills it. deliver() dereferences it without a check, so the client has
    // to be started before the host side sends anything.
    std::optional<rt::mpsc::Sender<mesh::EngineMessage>> to_device;
    // The host checks the device against device_session, while frames to the device are stamped
    // with host_session. Their ids differ, so mixing up the two directions fails the session
    // checks.
    host::PairingSessionRecord device_session;
    host::PairingSessionRecord host_session;
    std::vector<Sent> sent;
    // When false, a sent frame is recorded but does not reach the host, so the host's state does
    // not move either.
    bool host_answers = true;
    // Counts down by one per failed send; at zero, sends go through again.
    int failing_sends = 0;
    // Sends that never complete, as over a relay that stopped answering.
    bool hanging_sends = false;
    // The attempt's own status hub, as its relay client writes it.
    std::shared_ptr<telemetry::StatusHub> hub;
    // Applied to each answer of the host before the device sees it.
    std::function<void(PairingMessage&)> rewrite;
    bool shut_down = false;
    std::size_t events_at_shutdown = 0;
    // Set by the fixture, because the event queue belongs to it. ScriptedRelay::shutdown calls it,
    // so it must be set before a client runs.
    std::function<std::size_t()> events_waiting;

    struct Session final : host::PairingSession {
        bool transport_running() const override { return true; }
    };

    // Sends the message through the real encoder, so the client decodes a true frame. The sender
    // and the authenticated flag are free to choose, which lets a test forge a stranger or an
    // unauthenticated host. A failed assertion here leaves this helper, not the calling test.
    void deliver(const std::string& sender, PairingMessage message, bool authenticated = true) {
        auto frame = encode_pairing_frame(message);
        ASSERT_TRUE(frame.has_value());
        mesh::EngineMessage item;
        item.sender = sender;
        item.payload = std::move(*frame);
        item.delivery.session = host_session;
        item.delivery.authenticated = authenticated;
        // Nothing arrives once the device's relay client is gone.
        (void)to_device->try_send(std::move(item));
    }

    rt::Task<std::expected<void, ServiceError>> device_send(Bytes frame) {
        auto message = decode_pairing_frame(frame);
        EXPECT_TRUE(message.has_value());
        if (!message) co_return std::expected<void, ServiceError>{};
        // Recorded before any of the switches below is looked at, so hanging, failed and
        // unanswered sends show up in the list as well.
        sent.push_back({std::chrono::duration_cast<std::chrono::seconds>(clock->now() - origin).count(), *message});
        if (hanging_sends) {
            // No one else holds this token and nothing cancels it, so the send stays suspended
            // here until the waiting side gives it up.
            rt::CancellationToken never;
            rt::Task<void> waiting = never.cancelled();
            co_await std::move(waiting);
        }
        if (failing_sends > 0) {
            --failing_sends;
            co_return std::unexpected(ServiceError{ServiceError::Mesh{"circuit-only delivery failed closed: no path"}});
        }
        if (!host_answers) co_return std::expected<void, ServiceError>{};
        // The host may have no answer to a frame. That still counts as a delivered send, and
        // nothing is queued for the device.
        auto answer = host::handle_pairing_frame(*host, *this, client_identity(), device_session, frame);
        if (!answer) co_return std::expected<void, ServiceError>{};
        auto decoded = decode_pairing_frame(*answer);
        EXPECT_TRUE(decoded.has_value());
        if (rewrite) rewrite(*decoded);
        deliver(host_identity(), *decoded);
        co_return std::expected<void, ServiceError>{};
    }

    // The host's relay side.
    std::expected<std::shared_ptr<host::PairingSession>, ServiceError> find_live_home_session(
        std::string_view peer, const host::PairingSessionRecord& record) override {
        // Both the peer and the session id must match. The expiry in the record is not looked at
        // here.
        if (peer != client_identity() || record.session_id != device_session.session_id)
            return std::unexpected(ServiceError{ServiceError::Security{"no live session"}});
        return std::make_shared<Session>();
    }
    std::expected<void, ServiceError> check_live_home_session(std::string_view peer,
                                                              const host::PairingSessionRecord& record) override {
        auto found = find_live_home_session(peer, record);
        if (!found) return std::unexpected(found.error());
        return {};
    }
    std::expected<void, ServiceError> invalidate_host_peer_session(std::string_view) override { return {}; }
    rt::Task<std::expected<void, ServiceError>> send_mesh_message_to_session(std::shared_ptr<host::PairingSession>,
                                                                             Bytes message) override {
        auto decoded = decode_pairing_frame(message);
        EXPECT_TRUE(decoded.has_value());
        // Pushed statuses skip the rewrite hook, which therefore changes direct answers of the
        // host and nothing else.
        if (decoded) deliver(host_identity(), *decoded);
        co_return std::expected<void, ServiceError>{};
    }

    // Gives the send times of one message kind in sending order, so a resend schedule can be
    // compared as a plain list such as 0, 3, 6.
    std::vector<long> seconds_of(std::uint8_t kind) const {
        std::vector<long> seconds;
        for (const auto& one : sent)
            if (one.message.kind() == kind) seconds.push_back(one.second);
        return seconds;
    }
};

class ScriptedRelay final : public PairingRelay {
public:
    ScriptedRelay(std::shared_ptr<Wire> wire, rt::mpsc::Receiver<mesh::EngineMessage> incoming)
        : wire_(std::move(wire)), incoming_(std::move(incoming)) {}
    rt::Task<std::expected<void, ServiceError>> send(Bytes frame) override {
        auto sending = wire_->device_send(std::move(frame));
        co_return co_await std::move(sending);
    }
    std::expected<void, ServiceError> check_live_session(std::string_view,
                                                         const corvat::events::PreparedPeerSession& session) override {
        // deliver() stamps each frame with host_session, so the check passes for the frames of
        // this wire and refuses a record with another id.
        if (session.session_id != wire_->host_session.session_id)
            return std::unexpected(
                ServiceError{ServiceError::Security{"Home payload has no matching live authenticated endpoint"}});
        return {};
    }
    rt::mpsc::Receiver<mesh::EngineMessage>& incoming() override { return incoming_; }
    rt::Task<void> shutdown() override {
        wire_->shut_down = true;
        // Takes the queue length at the moment of shutdown. A test can then tell whether an
        // outcome was posted before the relay went down or after it.
        wire_->events_at_shutdown = wire_->events_waiting();
        co_return;
    }

private:
    std::shared_ptr<Wire> wire_;
    rt::mpsc::Receiver<mesh::EngineMessage> incoming_;
};

// These values are compared with PairingMessage::kind() and must agree with it; with a wrong one,
// seconds_of() would return an empty or a foreign list.
constexpr std::uint8_t kBegin = 2, kApprove = 4, kReject = 5, kCancel = 6;

class PairingClientTest : public ::testing::Test {
public:
    // The invitation comes from the real host and is parsed back from its code text, so the client
    // starts from what a user would enter. The status pusher is spawned last because it takes the
    // host, the wire and the stop token that must be in place by then.
    void SetUp() override {
        wire->clock = clock;
        wire->origin = clock->now();
        wire->host = host;
        wire->device_session = session_record(1, clock->now() + 1h);
        wire->host_session = session_record(2, clock->now() + 1h);
        // Reads the events member at call time, so the lambda sees the current queue even after
        // fresh() has replaced the pair.
        wire->events_waiting = [this] { return events.second.size(); };
        auto code = host::open_pairing_invitation(*host, host_identity());
        ASSERT_TRUE(code.has_value());
        auto parsed = parse_pairing_code(*code);
        ASSERT_TRUE(parsed.has_value());
        invitation = *parsed;
        auto commits = rt::mpsc::channel<PairingId>(1);
        host::install_pairing_commit_queue(*host, std::move(commits.first));
        commit_queue.emplace(std::move(commits.second));
        pusher.emplace(runtime.spawn(host::run_pairing_status_pusher(host, wire, host_stop)));
    }
    // Cancels the client and the status pusher, then runs the runtime so that both can react while
    // the queues and the wire still exist.
    void TearDown() override {
        cancellation.cancel();
        host_stop.cancel();
        runtime.run_until_idle();
    }

    // A new host, wire, queues and token for the next case of a table.
    void fresh() {
        // The old tasks must be wound down first, while their tokens are still the ones held here.
        // After the assignments below, cancelling would reach the new tokens and leave the old
        // tasks running.
        TearDown();
        wire = std::make_shared<Wire>();
        host = host::new_pairing_host(clock);
        events = rt::mpsc::channel<PairingUpdate>(kPairingQueueCapacity);
        // Assigning into the existing pair keeps the decisions reference valid: it names the
        // pair's first member, which now holds the new sender.
        decision_channel = rt::mpsc::channel<PairingDecision>(kPairingQueueCapacity);
        decisions_receiver.emplace(std::move(decision_channel.second));
        cancellation = rt::CancellationToken{};
        host_stop = rt::CancellationToken{};
        log.clear();
        SetUp();
    }

    // Moves the decision receiver into the client, so it can run once per SetUp; another start
    // needs fresh() first. On return the runtime is idle, and with an answering host the
    // comparison is already in the event queue.
    void start() {
        auto incoming = rt::mpsc::channel<mesh::EngineMessage>(64);
        wire->to_device.emplace(std::move(incoming.first));
        // The receiver can be moved but the lambda's captures are const. Behind a shared pointer
        // it can still be moved out when the relay is started.
        auto relay =
            std::make_shared<std::optional<rt::mpsc::Receiver<mesh::EngineMessage>>>(std::move(incoming.second));
        PairingClientInputs inputs{
            .identity = std::make_shared<const relay::crypto::IdentityKey>(client_key()),
            .client_name = "Laptop",
            .invitation = invitation,
            .seed_relays = {},
            .events = events.first,
            .decisions = std::move(*decisions_receiver),
            .cancellation = cancellation,
            .clock = clock,
            .start_relay = [wire = wire, relay](PairingRelayRequest request)
                -> rt::Task<std::expected<std::unique_ptr<PairingRelay>, ServiceError>> {
                EXPECT_EQ(request.host_identity, host_identity());
                // Keeps the hub the client made for this attempt, so a test can report relay
                // trouble into it.
                wire->hub = request.status_hub;
                co_return std::make_unique<ScriptedRelay>(wire, std::move(**relay));
            },
            .random = nullptr,
        };
        client.emplace(runtime.spawn(run_pairing_client(std::move(inputs))));
        runtime.run_until_idle();
    }

    // Moves the clock to `second` after the start, one sleeper at a time.
    void run_to(long second) {
        const auto target = wire->origin + std::chrono::seconds(second);
        // Stops at each wake time and lets the runtime settle, because a woken task may set its
        // next timer. For run_to(7) the clock halts at 3 and 6, so resends are recorded there; one
        // jump would record them at 7.
        while (auto wake = clock->next_wake()) {
            if (*wake > target) break;
            clock->advance(*wake - clock->now());
            runtime.run_until_idle();
        }
        // Covers the rest of the way when no sleeper is due exactly at the target, such as the
        // last second of run_to(7).
        if (clock->now() < target) clock->advance(target - clock->now());
        runtime.run_until_idle();
    }

    std::vector<PairingUpdate> drain() {
        std::vector<PairingUpdate> out;
        while (auto event = events.second.try_receive())
            out.push_back(std::move(*event));
        return out;
    }
    bool finished() const { return client->is_finished(); }

    // A decline value of 0 approves. The pair id and digest are taken from the comparison given,
    // so a test can change that copy to send a decision that does not fit.
    void decide(std::uint8_t decline, const PairingComparison& comparison) {
        ASSERT_TRUE(decisions.try_send(PairingDecision{decline, comparison.pair_id, comparison.digest}).has_value());
        runtime.run_until_idle();
    }

    // The comparison the first event carries, after the host's challenge.
    PairingComparison comparison_shown() {
        // Empties the queue, so a later drain() shows just what came after the comparison. If the
        // event is missing or of another kind, the test is marked failed and an empty comparison
        // is returned.
        auto shown = drain();
        EXPECT_EQ(shown.size(), 1u);
        if (shown.empty()) return {};
        auto* comparison = std::get_if<PairingUpdate::Comparison>(&shown.front().value);
        EXPECT_NE(comparison, nullptr);
        return comparison ? comparison->comparison : PairingComparison{};
    }

    // The host's enrollment of the queued pair: both sides approved, then
    // `outcome` reported.
    void enroll(host::PairingOutcome outcome) {
        // The pair is in this queue only after the approvals, so decide(0, ...) has to come first.
        // The steps keep the host's order: take the pair, finish the enrollment, report the
        // outcome; the last run lets the final status travel to the client.
        auto queued = commit_queue->try_receive();
        ASSERT_TRUE(queued.has_value());
        ASSERT_TRUE(host::finish_pairing_enrollment(*host, *wire, *queued).has_value());
        ASSERT_TRUE(host::report_pairing_outcome(*host, *queued, outcome));
        runtime.run_until_idle();
    }

    platform::logging::TestSink log;
    // Declared before the host because members are initialized in order and the host is built from
    // this clock.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::Runtime runtime{rt::Runtime::current_thread("pairing-client")};
    std::shared_ptr<host::PairingHost> host = host::new_pairing_host(clock);
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    PairingInvitation invitation;
    std::optional<rt::mpsc::Receiver<PairingId>> commit_queue;
    rt::CancellationToken host_stop;
    std::optional<rt::JoinHandle<void>> pusher;
    std::pair<rt::mpsc::Sender<PairingUpdate>, rt::mpsc::Receiver<PairingUpdate>> events =
        rt::mpsc::channel<PairingUpdate>(kPairingQueueCapacity);
    std::pair<rt::mpsc::Sender<PairingDecision>, rt::mpsc::Receiver<PairingDecision>> decision_channel =
        rt::mpsc::channel<PairingDecision>(kPairingQueueCapacity);
    // Must follow decision_channel, which it refers to. The same holds for the receiver below,
    // which is moved out of that pair.
    rt::mpsc::Sender<PairingDecision>& decisions = decision_channel.first;
    std::optional<rt::mpsc::Receiver<PairingDecision>> decisions_receiver{std::move(decision_channel.second)};
    rt::CancellationToken cancellation;
    std::optional<rt::JoinHandle<void>> client;
};

// The reason is either one of the client's own constants or a code passed on from the host.
PairingUpdate failed_with(std::uint8_t reason) {
    return {PairingUpdate::Failed{reason}};
}

TEST_F(PairingClientTest, HostThatNeverAnswersGetsBeginEveryThreeSecondsAndFailsAtFortyFiveSeconds) {
    wire->host_answers = false;
    start();
    run_to(44);
    EXPECT_FALSE(finished());
    run_to(45);
    ASSERT_TRUE(finished());
    // 15 sends, from 0 to 42 in steps of 3. The next one would fall on 45, where the deadline ends
    // the pairing instead.
    const std::vector<long> every_three = {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42};
    EXPECT_EQ(wire->seconds_of(kBegin), every_three);
    EXPECT_EQ(wire->sent.size(), every_three.size());
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingHostUnreachable)});
    EXPECT_EQ(log.count(kTarget, "Home host did not answer the pairing request"), 1u);
    // The relay client was down before the outcome was posted.
    EXPECT_TRUE(wire->shut_down);
    // No event was waiting at shutdown although one was drained above, so the failure was posted
    // after the relay had gone down.
    EXPECT_EQ(wire->events_at_shutdown, 0u);
}

TEST_F(PairingClientTest, SendStillInFlightAtFortyFiveSecondsIsUnreachable) {
    wire->hanging_sends = true;
    start();
    run_to(45);
    ASSERT_TRUE(finished());
    // A single begin, because the resend timer does not start a second send while the first is
    // still pending. The deadline has to cut through that wait. The reason code equals that of a
    // silent host, and the log line tells the two apart.
    EXPECT_EQ(wire->seconds_of(kBegin), std::vector<long>{0});
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingHostUnreachable)});
    EXPECT_EQ(log.count(kTarget, "Home host could not be reached for pairing"), 1u);
}

TEST_F(PairingClientTest, RelaysThatBlockThisDeviceEndThePairing) {
    start();
    (void)comparison_shown();
    // The hub is handed over when the relay is started, so this holds only after start().
    ASSERT_NE(wire->hub, nullptr);
    telemetry::set_relay_observation_capacity(*wire->hub, 4);
    ASSERT_TRUE(telemetry::open_relay_observation(*wire->hub, "relay-a"));
    telemetry::record_relay_access_change(*wire->hub, "relay-a", telemetry::RelayAssignment{.assignment_class = 1});
    runtime.run_until_idle();
    ASSERT_TRUE(finished());
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingRelaysBlock)});
    EXPECT_EQ(log.count(kTarget, "Home pairing stopped: Korvane relays block this device"), 1u);
}

TEST_F(PairingClientTest, FailedSendIsLoggedAndSentAgainThreeSecondsLater) {
    wire->failing_sends = 2;
    start();
    run_to(7);
    // The sends at 0 and 3 use up the two failures. The one at 6 reaches the host and brings the
    // challenge, so nothing is resent by second 7.
    EXPECT_EQ(wire->seconds_of(kBegin), (std::vector<long>{0, 3, 6}));
    EXPECT_EQ(log.count(kTarget, "Home pairing message was not delivered; sending it again"), 2u);
    const auto comparison = comparison_shown();
    EXPECT_EQ(comparison.code.size(), 8u);
    EXPECT_FALSE(finished());
}

TEST_F(PairingClientTest, ApprovalOnBothSidesEndsPairedWithTheCodeTheHostShows) {
    {
        // The block gives the lock back before start() lets the host run. The name set here
        // returns in the Paired event at the end.
        auto locked = host::lock_pairing_state(*host);
        locked.state.home_display_name = "Cabin";
    }
    start();
    const auto comparison = comparison_shown();
    {
        auto locked = host::lock_pairing_state(*host);
        ASSERT_TRUE(locked.state.pairing.has_value());
        // The code is compared with the host's own state, since both users must see the same text.
        EXPECT_EQ(comparison.code, locked.state.pairing->code);
        EXPECT_EQ(comparison.digest, locked.state.pairing->digest);
    }
    EXPECT_EQ(comparison.host_identity, host_identity());
    EXPECT_EQ(comparison.client_identity, client_identity());
    EXPECT_EQ(comparison.client_name, "Laptop");
    // The clock has not moved since the invitation was opened, so the full five minutes are left.
    EXPECT_EQ(comparison.remaining, 300'000ms);
    EXPECT_EQ(wire->seconds_of(kBegin), std::vector<long>{0});

    // Approving twice sends one approval and tells the window once; the
    // host's comparing pushes in between change nothing.
    decide(0, comparison);
    decide(0, comparison);
    EXPECT_EQ(wire->seconds_of(kApprove), std::vector<long>{0});
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{{PairingUpdate::ApprovalSent{}}});
    EXPECT_EQ(log.count(kTarget, "Home pairing approved on this device"), 1u);

    // Resent every 3 s until the host's final status arrives.
    run_to(7);
    EXPECT_EQ(wire->seconds_of(kApprove), (std::vector<long>{0, 3, 6}));
    enroll(host::PairingOutcome::success());
    ASSERT_TRUE(finished());
    // The earlier drain() took the ApprovalSent event, so Paired stands alone here and the resent
    // approvals added no events.
    EXPECT_EQ(drain(), (std::vector<PairingUpdate>{{PairingUpdate::Paired{host_identity(), "Cabin"}}}));
    EXPECT_TRUE(wire->shut_down);
}

TEST_F(PairingClientTest, HostFailureCodeOfTheEnrollmentReachesTheWindowUnchanged) {
    start();
    const auto comparison = comparison_shown();
    decide(0, comparison);
    (void)drain();
    // The host's code 4 must come out as 4; the client does not map it to a reason of its own.
    enroll(host::PairingOutcome::failed(4));
    ASSERT_TRUE(finished());
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(4)});
    EXPECT_EQ(log.count(kTarget, "Home pairing failed on the home host"), 1u);
}

TEST_F(PairingClientTest, ChallengeTimeLeftMustLieWithinFiveMinutesAndShortensTheDeadline) {
    struct Case {
        std::uint64_t remaining_millis;
        bool accepted;
    };
    // 0 and 300'001 lie just outside the accepted range and 300'000 is its upper edge. 10'000
    // shows the deadline moving closer: the pairing expires at second 10, before the 45 seconds
    // allowed for a first answer.
    for (const Case c : {Case{0, false}, Case{300'001, false}, Case{300'000, true}, Case{10'000, true}}) {
        SCOPED_TRACE(c.remaining_millis);
        fresh();
        // Set after fresh(), which replaces the wire and any hook with it, and before start(),
        // during which the challenge already arrives.
        wire->rewrite = [&](PairingMessage& answer) {
            if (auto* challenge = std::get_if<PairingMessage::Challenge>(&answer.value))
                challenge->remaining_millis = c.remaining_millis;
        };
        start();
        if (!c.accepted) {
            ASSERT_TRUE(finished());
            EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingNotVerified)});
            EXPECT_EQ(log.count(kTarget, "Home pairing could not be verified"), 1u);
            const auto logged = log.events();
            EXPECT_TRUE(std::ranges::any_of(logged, [](const auto& event) {
                return event.field("error").value_or("").find("pairing challenge is invalid") != std::string::npos;
            }));
            continue;
        }
        const auto comparison = comparison_shown();
        EXPECT_EQ(comparison.remaining, std::chrono::milliseconds(c.remaining_millis));
        // The deadline moves to the host's time left, not past it.
        const long seconds = static_cast<long>(c.remaining_millis / 1000);
        // Checks both sides of the deadline: for 10'000 ms the client still runs at second 9 and
        // has ended at 10.
        run_to(seconds - 1);
        EXPECT_FALSE(finished());
        run_to(seconds);
        ASSERT_TRUE(finished());
        const auto last = drain();
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back(), PairingUpdate{PairingUpdate::Expired{}});
    }
}

TEST_F(PairingClientTest, ProtocolFaultsEndThePairingAsNotVerified) {
    struct Case {
        std::string_view name;
        std::function<void(PairingClientTest&, const PairingComparison&)> act;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"paired before this device approved",
         [](PairingClientTest& t, const PairingComparison& comparison) {
             // The pair id and the client identity are the right ones, so the missing approval is
             // what remains to be refused.
             t.wire->deliver(
                 host_identity(),
                 {PairingStatus{PairingStatus::Paired{std::nullopt, comparison.pair_id, client_identity()}}});
             t.runtime.run_until_idle();
         },
         kConsentMissingText},
        {"an unauthenticated answer",
         [](PairingClientTest& t, const PairingComparison&) {
             // The sender is the host and the frame is well formed; the false flag alone makes it
             // unacceptable.
             t.wire->deliver(host_identity(), {PairingStatus{PairingStatus::Rejected{}}}, false);
             t.runtime.run_until_idle();
         },
         kUnauthenticatedText},
        {"a decision that names another pair",
         [](PairingClientTest& t, PairingComparison comparison) {
             // Flips one bit of the copied pair id and leaves the digest as it was. The mismatch
             // ends the pairing even though the decision is to decline.
             comparison.pair_id[0] ^= 1;
             t.decide(1, comparison);
         },
         kDecisionMismatchText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        start();
        const auto comparison = comparison_shown();
        // A well-formed frame from anyone but the host is ignored.
        wire->deliver(test_support::identity_text_of_seed(0x77), {PairingStatus{PairingStatus::Rejected{}}});
        runtime.run_until_idle();
        EXPECT_FALSE(finished());
        c.act(*this, comparison);
        ASSERT_TRUE(finished());
        // The comparison was drained earlier, so a single failure also shows that the stranger's
        // frame produced no event.
        EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingNotVerified)});
        const auto logged = log.events();
        EXPECT_TRUE(std::ranges::any_of(logged, [&](const auto& event) {
            return event.message == "Home pairing could not be verified" &&
                   event.field("error").value_or("").find(c.error) != std::string::npos;
        }));
    }
}

TEST_F(PairingClientTest, DecisionBeforeTheComparisonEndsThePairing) {
    wire->host_answers = false;
    start();
    // With a silent host there is no comparison yet, so the client has no pair to match this
    // decision with and refuses it whatever it contains.
    ASSERT_TRUE(decisions.try_send(PairingDecision{}).has_value());
    runtime.run_until_idle();
    ASSERT_TRUE(finished());
    EXPECT_EQ(drain(), std::vector<PairingUpdate>{failed_with(kPairingNotVerified)});
    const auto logged = log.events();
    EXPECT_TRUE(std::ranges::any_of(logged, [](const auto& event) {
        return event.field("error").value_or("").find(kCodeNotReadyText) != std::string::npos;
    }));
}

TEST_F(PairingClientTest, CancelBeforeTheChallengeSendsCancelAndAfterItReject) {
    for (const bool after_challenge : {false, true}) {
        SCOPED_TRACE(after_challenge);
        fresh();
        wire->host_answers = after_challenge;
        start();
        std::optional<PairingComparison> comparison;
        if (after_challenge) comparison = comparison_shown();
        // Lets the host answer the closing message in both cases. In the first one the begin sent
        // by start() has already gone unanswered, so no challenge is pending.
        wire->host_answers = true;
        cancellation.cancel();
        runtime.run_until_idle();
        ASSERT_TRUE(finished());
        ASSERT_FALSE(wire->sent.empty());
        // Before the challenge the device knows no pair id, so it names the invitation. Afterwards
        // it rejects the pair the challenge named.
        const PairingMessage expected = after_challenge
                                            ? PairingMessage{PairingMessage::Reject{comparison->pair_id}}
                                            : PairingMessage{PairingMessage::Cancel{invitation.invitation_id}};
        EXPECT_EQ(wire->sent.back().message, expected);
        // The closing message goes out once and is not resent.
        EXPECT_EQ(wire->seconds_of(after_challenge ? kReject : kCancel).size(), 1u);
        // No event reaches the window.
        EXPECT_TRUE(drain().empty());
    }
}

TEST_F(PairingClientTest, ClosedDecisionQueueCancelsWithoutSendingAnything) {
    start();
    (void)comparison_shown();
    // Counted before the sender is destroyed, so that a reject or cancel sent on closing would
    // show. This differs from cancelling the token, which does send one.
    const auto sent = wire->sent.size();
    { auto gone = std::move(decision_channel.first); }
    runtime.run_until_idle();
    ASSERT_TRUE(finished());
    EXPECT_EQ(wire->sent.size(), sent);
    EXPECT_TRUE(drain().empty());
}

TEST_F(PairingClientTest, FullEventQueueEndsThePairingAndTheOutcomeWaitsForRoom) {
    // A second sender on the same queue fills every slot before the client starts, so its first
    // event, the comparison, finds no room.
    auto filler = events.first;
    for (std::size_t i = 0; i < kPairingQueueCapacity; ++i)
        ASSERT_TRUE(filler.try_send({PairingUpdate::Declined{}}).has_value());
    start();
    // The exchange ended at the comparison; its outcome waits for room.
    EXPECT_TRUE(wire->shut_down);
    EXPECT_FALSE(finished());
    // Frees one slot, which is enough for the waiting outcome to be posted and the client to
    // finish.
    auto first = events.second.try_receive();
    ASSERT_TRUE(first.has_value());
    runtime.run_until_idle();
    ASSERT_TRUE(finished());
    auto rest = drain();
    // One filler was taken and the outcome took its place, so the count is the full capacity
    // again, with the failure last.
    ASSERT_EQ(rest.size(), kPairingQueueCapacity);
    EXPECT_EQ(rest.back(), failed_with(kPairingNotVerified));
    const auto logged = log.events();
    EXPECT_TRUE(std::ranges::any_of(logged, [](const auto& event) {
        return event.field("error").value_or("").find(kConsumerUnavailableText) != std::string::npos;
    }));
}

// The receiver is kept but not read, so exactly kPairingQueueCapacity decisions fit and the next
// is refused at once with the busy error.
TEST_F(PairingClientTest, DecideNeverWaitsAndRefusesOnceTheQueueIsFullOrGone) {
    auto [events_sender, events_receiver] = rt::mpsc::channel<PairingUpdate>(1);
    auto [decision_sender, decision_receiver] = rt::mpsc::channel<PairingDecision>(kPairingQueueCapacity);
    PairingClientHandle handle(std::move(events_receiver), std::move(decision_sender), rt::CancellationToken{});
    for (std::size_t i = 0; i < kPairingQueueCapacity; ++i)
        EXPECT_TRUE(handle.decide({}).has_value());
    auto full = handle.decide({});
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(errors::to_string(full.error()), errors::to_string(pairing_error_from_text(kSessionBusyText)));
    // Closing the receiving end stands for a client that is gone. The call still returns an error
    // instead of waiting; which error is left open.
    decision_receiver.close();
    EXPECT_FALSE(handle.decide({}).has_value());
}

}  // namespace
}  // namespace korvane::mesh_vpn::pairing::client
