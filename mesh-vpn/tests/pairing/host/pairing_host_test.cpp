// The pairing host's state table on a manual clock, driven by scripted
// device sessions: each status's entry and exit, the repeated begin, a
// second device, the deadline and the session's validity, the enrollment
// hooks and the commit queue.
#include "mesh_vpn/pairing/host/pairing_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "pairing/host/scripted_pairing_link.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::pairing::host {
namespace {

namespace rt = platform::runtime;
using test_support::client_identity;
using test_support::filled_id;
using test_support::filled_key;
using test_support::host_identity;
using test_support::identity_text_of_seed;
using test_support::ScriptedPairingLink;
using namespace std::chrono_literals;

// The host's own log lines; the one-line-per-frame activity log is counted under a separate
// target.
constexpr std::string_view kTarget = kPairingHostLogTarget;

// Builds the expected error the same way as a real one and renders it, so that both sides of a
// comparison go through the same formatting.
std::string error_text(std::string_view text) {
    return errors::to_string(pairing_error_from_text(text));
}

// Lets a test act as the device while it looks into the host's state. Frames go through send(),
// and begin_comparison() and approve() take the usual steps on top of it. snapshot() and state()
// only read, so they never run the deadline check; a frame or the pusher has to do that.
class PairingHostTest : public ::testing::Test {
protected:
    // Keeps the code's text as well as its parsed form, because a test searches the log for it. A
    // test that opens another invitation must parse the new code into `invitation`, or its begins
    // keep using the old one.
    void SetUp() override {
        auto code = open_pairing_invitation(*host, host_identity());
        ASSERT_TRUE(code.has_value());
        code_ = *code;
        auto parsed = parse_pairing_code(code_);
        ASSERT_TRUE(parsed.has_value());
        invitation = *parsed;
        device = link.open(client_identity(), 1, clock->now() + 1h);
    }

    // Reads `invitation` at the time of the call. With the default name and nonce, two calls give
    // the same request; another nonce makes the host treat it as a different device.
    PairingMessage::Begin begin_of(std::string name = "Laptop", PairingKey nonce = filled_key(0x30)) const {
        return {invitation.host_identity, invitation.invitation_id, invitation.secret, nonce, std::move(name)};
    }

    // Takes the sender and session explicitly so that a second device can speak too. The message
    // is encoded and the answer decoded, while a refusal is passed on as the error.
    std::expected<PairingMessage, errors::ServiceError> send(const std::string& sender,
                                                             const PairingSessionRecord& record,
                                                             PairingMessage message) {
        auto frame = encode_pairing_frame(message);
        EXPECT_TRUE(frame.has_value());
        auto answer = handle_pairing_frame(*host, link, sender, record, *frame);
        if (!answer) return std::unexpected(answer.error());
        return decode_pairing_frame(*answer);
    }
    std::expected<PairingMessage, errors::ServiceError> send(PairingMessage message) {
        return send(client_identity(), device, std::move(message));
    }

    // Also serves for repeating a begin. Any answer other than a challenge fails the test here and
    // yields an empty challenge, so callers need no null check.
    PairingMessage::Challenge begin_comparison() {
        auto answer = send({begin_of()});
        EXPECT_TRUE(answer.has_value());
        auto* challenge = answer ? std::get_if<PairingMessage::Challenge>(&answer->value) : nullptr;
        EXPECT_NE(challenge, nullptr);
        return challenge ? *challenge : PairingMessage::Challenge{};
    }

    // Holds the lock while the snapshot is taken. The remaining time is worked out against the
    // manual clock, so two snapshots differ in it if the clock moved between them.
    PairingStatusSnapshot snapshot() {
        auto locked = lock_pairing_state(*host);
        return pairing_status_snapshot(locked.state, clock->now());
    }
    PairingState state() { return snapshot().status.state(); }

    // Installs a queue of one place and answers the approve of `challenge`.
    rt::mpsc::Receiver<PairingId> approve(const PairingMessage::Challenge& challenge) {
        // One place is enough, as an approval is queued once. The queue has to be installed before
        // the approve is sent, or the pairing ends in Failed.
        auto [sender, receiver] = rt::mpsc::channel<PairingId>(1);
        install_pairing_commit_queue(*host, std::move(sender));
        auto answer = send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
        EXPECT_TRUE(answer.has_value());
        // The explicit move is needed because a structured binding is not moved implicitly on
        // return.
        return std::move(receiver);
    }

    platform::logging::TestSink log;
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<PairingHost> host = new_pairing_host(clock);
    // Shared ownership is for the pusher, which takes the link as a shared pointer; the tests use
    // the reference below to the same object. That reference is initialized from this member, so
    // it must stay declared after it.
    std::shared_ptr<ScriptedPairingLink> shared_link = std::make_shared<ScriptedPairingLink>();
    ScriptedPairingLink& link = *shared_link;
    std::string code_;
    PairingInvitation invitation;
    PairingSessionRecord device;
};

TEST_F(PairingHostTest, InvitationIsInvitingUntilItsDeadlineAndAReplacementEndsTheOldCode) {
    EXPECT_EQ(invitation.host_identity, host_identity());
    auto inviting = snapshot().status;
    ASSERT_EQ(inviting.state(), PairingState::Inviting);
    // Five minutes are 300,000 milliseconds, and the clock has not moved since SetUp().
    EXPECT_EQ(std::get<PairingStatus::Inviting>(inviting.value).remaining_millis, 300'000u);
    EXPECT_EQ(next_pairing_deadline(*host), clock->now() + 5min);

    auto second = open_pairing_invitation(*host, host_identity());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, code_);
    // `invitation` still holds the first code. A replaced code is answered with the Expired status
    // rather than an error.
    auto old = send({begin_of()});
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->value, PairingMessage::Value{PairingStatus{PairingStatus::Expired{}}});
    EXPECT_EQ(log.count(kTarget, "Home pairing request used a code that is no longer valid"), 1u);

    // Neither code nor secret ever reaches the log.
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.message.find(code_), std::string::npos);
        for (const auto& [key, value] : event.fields) {
            EXPECT_EQ(value.find(code_), std::string::npos) << key;
            EXPECT_EQ(value.find(*second), std::string::npos) << key;
        }
    }

    clock->advance(5min);
    EXPECT_EQ(state(), PairingState::Inviting);  // nothing runs the check yet
    // This begin still carries the replaced code, but any frame makes the host check its deadline
    // first, and that is what moves the state to Expired.
    EXPECT_TRUE(send({begin_of()}).has_value());
    EXPECT_EQ(state(), PairingState::Expired);
    // An ended invitation has nothing left to wait for, so it leaves no deadline.
    EXPECT_EQ(next_pairing_deadline(*host), std::nullopt);
}

TEST_F(PairingHostTest, RepeatedBeginGetsTheSameChallengeWithAFreshRemainingTime) {
    const auto first = begin_comparison();
    // Computes the digest as the device would, from its own values plus the pair id and host nonce
    // in the challenge. Both sides can only agree if every input is the same.
    const auto expected = pairing_transcript_digest(invitation, client_identity(), "Laptop", filled_key(0x30),
                                                    first.pair_id, first.host_nonce);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(first.digest, expected->digest);
    EXPECT_EQ(first.invitation_id, invitation.invitation_id);
    EXPECT_EQ(first.remaining_millis, 300'000u);
    // The first begin drops the device's existing peer session, once.
    EXPECT_EQ(link.drops(), std::vector<std::string>{client_identity()});

    auto comparing = snapshot();
    ASSERT_EQ(comparing.status.state(), PairingState::Comparing);
    const auto& shown = std::get<PairingStatus::Comparing>(comparing.status.value);
    EXPECT_EQ(shown.code, expected->code);
    // The host's side counts as approved from the start, so only the device's approval is
    // outstanding.
    EXPECT_TRUE(shown.host_approved);
    EXPECT_FALSE(shown.client_approved);

    clock->advance(1500ms);
    const auto again = begin_comparison();
    EXPECT_EQ(again.pair_id, first.pair_id);
    EXPECT_EQ(again.host_nonce, first.host_nonce);
    EXPECT_EQ(again.digest, first.digest);
    // 300,000 less the 1,500 milliseconds just passed: the repeat reports the time left and does
    // not restart the deadline.
    EXPECT_EQ(again.remaining_millis, 298'500u);
    EXPECT_EQ(log.count(kTarget, "Home pairing comparison started"), 1u);
    // A repeated begin is not a change; the counter must stay, because the pusher sends one status
    // per change.
    EXPECT_EQ(snapshot().change_counter, comparing.change_counter);
    EXPECT_EQ(link.drops().size(), 1u);  // same session: nothing dropped again

    // The same request on a new secure session drops the peer session first.
    device = link.open(client_identity(), 2, clock->now() + 1h);
    // The pairing belongs to the device and its request, not to the session, so session 2 gets the
    // same pair id.
    EXPECT_EQ(begin_comparison().pair_id, first.pair_id);
    EXPECT_EQ(link.drops().size(), 2u);
    EXPECT_EQ(log.count(kTarget, "Home pairing device continued on a new secure session"), 1u);
}

TEST_F(PairingHostTest, BadBeginsAreRefusedOrExpiredWithoutChangingTheState) {
    // The clock stands still throughout this test, so the status, including its remaining time,
    // can be compared for equality at the end.
    const auto before = snapshot();
    auto wrong_secret = begin_of();
    // The right invitation with a wrong secret is refused with an error, whereas an unknown
    // invitation, next, is answered as Expired.
    wrong_secret.secret = filled_key(0x77);
    auto refused = send({wrong_secret});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(errors::to_string(refused.error()), error_text(kInvitationInvalidText));

    auto wrong_invitation = begin_of();
    wrong_invitation.invitation_id = filled_id(0x70);
    auto expired = send({wrong_invitation});
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->value, PairingMessage::Value{PairingStatus{PairingStatus::Expired{}}});

    // A well-formed frame, but a status is something the host sends and not a request it accepts.
    auto not_request = send({PairingStatus{PairingStatus::Idle{}}});
    ASSERT_FALSE(not_request.has_value());
    EXPECT_EQ(errors::to_string(not_request.error()), error_text(kNotPairingRequestText));

    // With session 1 ended, the link's own error reaches the caller unchanged.
    link.end(1);
    auto gone = send({begin_of()});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(errors::to_string(gone.error()), errors::to_string(ScriptedPairingLink::not_live()));

    // The new session is live, so the failing drop alone refuses this begin. The state checks
    // below show that no pairing is recorded when the drop fails.
    link.fail_drops(true);
    device = link.open(client_identity(), 3, clock->now() + 1h);
    EXPECT_FALSE(send({begin_of()}).has_value());

    EXPECT_EQ(snapshot().change_counter, before.change_counter);
    EXPECT_EQ(snapshot().status, before.status);
    // One activity line per frame: three answered... refused or answered.
    const std::string_view activity = activity_log::kPairingActivityLogTarget;
    // The four are the wrong secret, the status message, the ended session and the failed drop.
    // The one answered is the unknown invitation, since Expired is an answer.
    EXPECT_EQ(log.count(activity, "Home pairing request refused"), 4u);
    EXPECT_EQ(log.count(activity, "Home pairing request answered"), 1u);
}

TEST_F(PairingHostTest, ASecondDeviceIsExpiredAndTheFirstPairingContinues) {
    const auto challenge = begin_comparison();
    const auto other = identity_text_of_seed(0x43);
    const auto other_session = link.open(other, 9, clock->now() + 1h);
    // Two ways to be a second device: another identity with the right secret, and the first
    // identity with a new nonce, 0x90 where its begin used 0x30.
    auto begins = {std::pair{other, other_session}, std::pair{client_identity(), device}};
    auto nonce = filled_key(0x90);
    for (const auto& [sender, record] : begins) {
        auto answer = send(sender, record, {begin_of("Laptop", nonce)});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->value, PairingMessage::Value{PairingStatus{PairingStatus::Expired{}}});
    }
    EXPECT_EQ(log.count(kTarget, "Home pairing code was already used by another device"), 2u);
    // A decision from the other device does not belong to this pairing.
    auto foreign = send(other, other_session, {PairingMessage::Reject{challenge.pair_id}});
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->value, PairingMessage::Value{PairingStatus{PairingStatus::Expired{}}});

    approve(challenge);
    auto shown = snapshot().status;
    ASSERT_EQ(shown.state(), PairingState::Comparing);
    // The first device's approval still counts, so none of the foreign frames disturbed its
    // pairing.
    EXPECT_TRUE(std::get<PairingStatus::Comparing>(shown.value).client_approved);
    EXPECT_EQ(std::get<PairingStatus::Comparing>(shown.value).client_identity, client_identity());
}

TEST_F(PairingHostTest, TheDeadlineIsLoweredToTheSessionsValidity) {
    // The session ends before the invitation does: the smaller of 300 and 30 seconds wins, giving
    // 30,000 milliseconds.
    device = link.open(client_identity(), 4, clock->now() + 30s);
    EXPECT_EQ(begin_comparison().remaining_millis, 30'000u);
    EXPECT_EQ(next_pairing_deadline(*host), clock->now() + 30s);

    // Lands exactly on the deadline, which already counts as expired.
    clock->advance(30s);
    auto late = send({begin_of()});
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->value, PairingMessage::Value{PairingStatus{PairingStatus::Expired{}}});
    // One copy for both searches: iterators can only be compared when they point into the same
    // vector.
    const auto events = log.events();
    auto at = [&](std::string_view message) {
        return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == message; });
    };
    // The expiry has to be logged before the begin is judged. If that line were missing, the
    // search would return the end and the check would fail.
    EXPECT_LT(at("Home pairing code expired"), at("Home pairing request used a code that is no longer valid"));
    EXPECT_EQ(state(), PairingState::Expired);
}

TEST_F(PairingHostTest, ApproveEndsInFailedWithCodeZeroWhenTheQueueIsMissingOrFull) {
    struct Case {
        const char* name;
        // Without a queue the host cannot hand over the approved pairing at all; with `fill` set,
        // a queue exists but has no room.
        bool install;
        bool fill;
        std::string_view error;
    };
    for (const auto& c :
         {Case{"no queue", false, false, kCommitUnavailableText}, Case{"queue full", true, true, kCommitBusyText}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open_pairing_invitation(*host, host_identity()).has_value());
        // Opening once more replaces the invitation opened on the line above, so it is this last
        // code that must be parsed for the begin to work.
        invitation = *parse_pairing_code(*open_pairing_invitation(*host, host_identity()));
        auto [sender, receiver] = rt::mpsc::channel<PairingId>(1);
        if (c.fill) {
            // Takes the only place with an unrelated id, so the approve finds the queue full.
            ASSERT_TRUE(sender.try_send(filled_id(1)).has_value());
        }
        install_pairing_commit_queue(*host, c.install ? std::optional(std::move(sender)) : std::nullopt);
        const auto challenge = begin_comparison();
        // Clears earlier lines so that the search below can only find this round's event.
        log.clear();
        auto answer = send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
        ASSERT_TRUE(answer.has_value());
        // Code zero marks a pairing that failed before any enrollment took it.
        EXPECT_EQ(answer->value, PairingMessage::Value{PairingStatus{PairingStatus::Failed{0}}});
        auto events = log.events();
        auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) {
            return e.message == "Home pairing enrollment could not be queued";
        });
        ASSERT_NE(failed, events.end());
        EXPECT_EQ(failed->field("error"), error_text(c.error));
        // The responder stays, so a later decision sees the final status.
        auto later = send({PairingMessage::Reject{challenge.pair_id}});
        ASSERT_TRUE(later.has_value());
        // The later reject is answered with the status already reached and does not turn Failed
        // into Rejected.
        EXPECT_EQ(later->value, PairingMessage::Value{PairingStatus{PairingStatus::Failed{0}}});
    }
}

TEST_F(PairingHostTest, ApprovalQueuesOnceAndTheEnrollmentEndsThePairing) {
    const auto challenge = begin_comparison();
    auto changed = challenge.digest;
    // A single flipped bit is enough for the approve to be refused. The pairing survives, as the
    // correct digest is accepted next.
    changed[0] ^= 1;
    auto wrong = send({PairingMessage::Approve{challenge.pair_id, changed}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(errors::to_string(wrong.error()), error_text(kTranscriptChangedText));

    auto queue = approve(challenge);
    auto queued = queue.try_receive();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, challenge.pair_id);
    // Taken after the first approval, so that the repeat can be shown to change nothing.
    const auto counter = snapshot().change_counter;
    auto again = send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::get<PairingStatus::Comparing>(std::get<PairingStatus>(again->value).value).client_approved);
    // The repeated approve gets the current status as its answer but queues no second enrollment.
    EXPECT_FALSE(queue.try_receive().has_value());
    EXPECT_EQ(snapshot().change_counter, counter);

    // The approval alone is not enough: an outcome is refused until finish_pairing_enrollment()
    // has taken the pairing.
    EXPECT_FALSE(report_pairing_outcome(*host, challenge.pair_id, PairingOutcome::success()));
    auto record = finish_pairing_enrollment(*host, link, challenge.pair_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->client_identity, client_identity());
    EXPECT_EQ(record->client_name, "Laptop");
    // Only one caller can take the pairing; a second finish is refused and the enrollment under
    // way goes on.
    auto twice = finish_pairing_enrollment(*host, link, challenge.pair_id);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(errors::to_string(twice.error()), error_text(kApprovalsIncompleteText));

    // While enrolling, neither a decision, a cancel nor the deadline applies.
    EXPECT_EQ(next_pairing_deadline(*host), std::nullopt);
    send({PairingMessage::Reject{challenge.pair_id}});
    send({PairingMessage::Cancel{invitation.invitation_id}});
    // Eleven minutes is well past the five-minute deadline, and the begin that follows gives the
    // host its chance to check it. The state must stay Comparing all the same.
    clock->advance(11min);
    send({begin_of()});
    EXPECT_EQ(state(), PairingState::Comparing);

    {
        // The home's name is set before the success is reported because the Paired status carries
        // it. The block gives the lock back before the host is called again.
        auto locked = lock_pairing_state(*host);
        locked.state.home_display_name = "Cabin";
    }
    // An outcome for another pair id is not applied, and the pairing keeps waiting for its own.
    EXPECT_FALSE(report_pairing_outcome(*host, filled_id(0x55), PairingOutcome::success()));
    EXPECT_TRUE(report_pairing_outcome(*host, challenge.pair_id, PairingOutcome::success()));
    EXPECT_EQ(snapshot().status, (PairingStatus{PairingStatus::Paired{"Cabin", challenge.pair_id, client_identity()}}));
    // An outcome after the pairing ended is not applied.
    EXPECT_FALSE(report_pairing_outcome(*host, challenge.pair_id, PairingOutcome::failed(2)));
    EXPECT_EQ(snapshot().status.state(), PairingState::Paired);
    EXPECT_EQ(log.count(kTarget, "Home pairing completed"), 1u);
}

TEST_F(PairingHostTest, EnrollmentFailureCodesAndRefusedFinishes) {
    // An invitation is open, but no device has begun, so there is no pairing to finish.
    auto missing = finish_pairing_enrollment(*host, link, filled_id(1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(errors::to_string(missing.error()), error_text(kEndpointUnavailableText));

    const auto challenge = begin_comparison();
    auto unapproved = finish_pairing_enrollment(*host, link, challenge.pair_id);
    ASSERT_FALSE(unapproved.has_value());
    EXPECT_EQ(errors::to_string(unapproved.error()), error_text(kApprovalsIncompleteText));

    approve(challenge);
    // Ends the session between the approval and the finish, which must then be refused because the
    // device can no longer be reached.
    link.end(1);
    auto stopped = finish_pairing_enrollment(*host, link, challenge.pair_id);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(errors::to_string(stopped.error()), error_text(kTransportStoppedText));
    // The refused finish did not end the pairing: once session 1 is live again and the approve is
    // repeated, the same pair id can be finished.
    device = link.open(client_identity(), 1, clock->now() + 1h);
    send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
    ASSERT_TRUE(finish_pairing_enrollment(*host, link, challenge.pair_id).has_value());

    // 0xFF stands for success and therefore carries no failure code; 6 is accepted as a failure
    // and 7 is not a valid code.
    EXPECT_EQ(PairingOutcome::from_enrollment_code(0xFF)->failure, std::nullopt);
    EXPECT_EQ(PairingOutcome::from_enrollment_code(6)->failure, 6);
    EXPECT_FALSE(PairingOutcome::from_enrollment_code(7).has_value());
    // The invalid code is refused without ending the pairing, so the failure with code 3 is still
    // applied after it.
    EXPECT_FALSE(report_pairing_outcome(*host, challenge.pair_id, PairingOutcome::failed(7)));
    EXPECT_TRUE(report_pairing_outcome(*host, challenge.pair_id, PairingOutcome::failed(3)));
    EXPECT_EQ(snapshot().status, PairingStatus{PairingStatus::Failed{3}});
    EXPECT_EQ(log.count(kTarget, "Home pairing failed"), 1u);

    // Once the pairing has ended, a finish is refused as expired, unlike the earlier refusals
    // while it was still open.
    auto expired = finish_pairing_enrollment(*host, link, challenge.pair_id);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(errors::to_string(expired.error()), error_text(kPairingExpiredText));
}

TEST_F(PairingHostTest, RejectAndCancelEndInRejected) {
    struct Case {
        const char* name;
        bool cancel;
        const char* message;
    };
    for (const auto& c : {Case{"reject", false, "Home pairing declined on the device"},
                          Case{"cancel", true, "Home pairing cancelled on the device"}}) {
        SCOPED_TRACE(c.name);
        // Each round needs a new invitation, as the decision in the round before ended the old
        // one.
        invitation = *parse_pairing_code(*open_pairing_invitation(*host, host_identity()));
        const auto challenge = begin_comparison();
        // A cancel names the invitation and a reject names the pair, but both end in the same
        // status. Only the log message tells them apart.
        PairingMessage decision = c.cancel ? PairingMessage{PairingMessage::Cancel{invitation.invitation_id}}
                                           : PairingMessage{PairingMessage::Reject{challenge.pair_id}};
        auto answer = send(decision);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->value, PairingMessage::Value{PairingStatus{PairingStatus::Rejected{}}});
        EXPECT_EQ(log.count(kTarget, c.message), 1u);
        EXPECT_EQ(next_pairing_deadline(*host), std::nullopt);
    }
}

// Falls back to a default status when nothing was pushed, because back() must not be called on an
// empty list.
PairingStatus last_pushed(const ScriptedPairingLink& link) {
    auto pushed = link.pushed();
    return pushed.empty() ? PairingStatus{} : pushed.back().status;
}

TEST_F(PairingHostTest, PusherSendsOncePerChangeAndNothingWithoutAResponder) {
    rt::Runtime runtime(rt::Runtime::current_thread("pairing-push"));
    rt::CancellationToken stop;
    auto pusher = runtime.spawn(run_pairing_status_pusher(host, shared_link, stop));
    // Lets the pusher reach its wait before the first change is made.
    runtime.run_until_idle();
    invitation = *parse_pairing_code(*open_pairing_invitation(*host, host_identity()));
    runtime.run_until_idle();
    // Opening an invitation is a change, but with no device there is nobody to send it to.
    EXPECT_TRUE(link.pushed().empty());

    const auto challenge = begin_comparison();
    runtime.run_until_idle();
    ASSERT_EQ(link.pushed().size(), 1u);
    EXPECT_EQ(link.pushed()[0].session, 1u);
    EXPECT_EQ(last_pushed(link).state(), PairingState::Comparing);
    begin_comparison();  // no change, no push
    runtime.run_until_idle();
    EXPECT_EQ(link.pushed().size(), 1u);

    // The receiver is kept in a variable so that the queue lives until the end of the test.
    auto queue = approve(challenge);
    runtime.run_until_idle();
    ASSERT_EQ(link.pushed().size(), 2u);
    EXPECT_TRUE(std::get<PairingStatus::Comparing>(last_pushed(link).value).client_approved);

    // The deadline alone wakes the pusher, which ends the invitation.
    clock->advance(5min);
    runtime.run_until_idle();
    ASSERT_EQ(link.pushed().size(), 3u);
    EXPECT_EQ(last_pushed(link), PairingStatus{PairingStatus::Expired{}});
    EXPECT_EQ(log.count(kTarget, "Home pairing code expired"), 1u);

    // Once the device's session is gone nothing more is sent.
    link.end(1);
    {
        auto locked = lock_pairing_state(*host);
        // Makes a change by hand: the status and the counter move together under the lock, and the
        // notification follows once it is released. The unchanged push count then comes from the
        // ended session and not from a missing change.
        locked.state.last_status = PairingStatus{PairingStatus::Failed{1}};
        ++locked.state.change_counter;
    }
    host->changes().notify_waiters();
    runtime.run_until_idle();
    EXPECT_EQ(link.pushed().size(), 3u);

    // Cancelling the token is what ends the pusher's loop; the task must then finish by itself.
    stop.cancel();
    runtime.run_until_idle();
    EXPECT_TRUE(pusher.is_finished());
}

// Changes land at random points of the pusher's loop on another thread:
// every one is sent exactly once, none is lost between the pusher's
// registration and its reading of the deadline.
TEST_F(PairingHostTest, PusherMissesNoChangeInAThousandRandomRounds) {
    // The begin gives the host a device to push to. The failed pairing after it has no deadline,
    // so only the changes made below wake the pusher.
    const auto challenge = begin_comparison();
    // No queue: the approve fails the pairing, the responder stays.
    send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
    ASSERT_EQ(state(), PairingState::Failed);

    // Worker threads of its own let the pusher run alongside the test thread, which a
    // single-threaded runtime would not.
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "pairing-push"));
    rt::CancellationToken stop;
    auto pusher = runtime.spawn(run_pairing_status_pusher(host, shared_link, stop));
    // Writes the status and counter under one lock and notifies after releasing it. The name
    // travels in the Paired status, which makes each change recognizable when it is pushed.
    auto change_to = [&](const std::string& name) {
        {
            auto locked = lock_pairing_state(*host);
            locked.state.last_status = PairingStatus{PairingStatus::Paired{name, challenge.pair_id, client_identity()}};
            ++locked.state.change_counter;
        }
        host->changes().notify_waiters();
    };
    // Looks at the last push only and gives up after `limit`, returning false.
    auto pushed_name = [&](const std::string& name, std::chrono::milliseconds limit) {
        return link.wait_pushed(
            [&](const auto& pushed) {
                if (pushed.empty()) return false;
                const auto* paired = std::get_if<PairingStatus::Paired>(&pushed.back().status.value);
                return paired && paired->host_name == name;
            },
            limit);
    };
    // The pusher waits only for changes made once it runs: change until it
    // answers.
    for (int warm = 0;; ++warm) {
        // Bounds the warm-up: 500 tries of 20 milliseconds each come to about ten seconds.
        ASSERT_LT(warm, 500);
        change_to("warm-up");
        if (pushed_name("warm-up", 20ms)) break;
    }
    // The warm-up may have pushed more than once, so the final count is measured from here.
    const auto before = link.pushed().size();

    std::mt19937 random(std::random_device{}());
    constexpr std::size_t kRounds = 1'000;
    // Each round waits for its own push before the next change is made, so two changes can never
    // merge into one push.
    for (std::size_t round = 0; round < kRounds; ++round) {
        // Lands the change at a random point of the pusher's loop.
        const auto yields = std::uniform_int_distribution<int>(0, 20)(random);
        for (int i = 0; i < yields; ++i)
            std::this_thread::yield();
        const auto name = std::to_string(round);
        change_to(name);
        // Ten seconds is only a limit for failure; a lost change would run into it because nothing
        // else wakes the pusher.
        const bool sent = pushed_name(name, std::chrono::seconds(10));
        ASSERT_TRUE(sent) << "round " << round;
    }
    stop.cancel();
    // Catches duplicates as well: with 3 pushes before the rounds the total must be 1,003, and any
    // status sent twice would exceed it.
    EXPECT_EQ(link.pushed().size(), before + kRounds);
    runtime.shutdown();
}

}  // namespace
}  // namespace korvane::mesh_vpn::pairing::host
