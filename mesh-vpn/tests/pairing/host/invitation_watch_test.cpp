// Following an invitation as the host's user does, against the real
// pairing host on a manual clock with scripted device sessions: what each
// way of ending leaves, the wait that wakes on a change, on the deadline
// and on its stop token, and the host's own cancel.
#include "mesh_vpn/pairing/host/invitation_watch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/host/scripted_pairing_link.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::pairing::host {
namespace {

namespace rt = platform::runtime;
using test_support::client_identity;
using test_support::filled_key;
using test_support::host_identity;
using test_support::ScriptedPairingLink;
using namespace std::chrono_literals;

// Plays both sides of a pairing against one real host: SetUp() opens an invitation as the host's
// user and parses its code as the device would, and send() then speaks for the device. Tests call
// SetUp() again in mid-body to start over. That keeps the same host, clock and log, and replaces
// only the invitation and the device session.
class InvitationWatchTest : public ::testing::Test {
public:
    void SetUp() override {
        auto opened = open_user_invitation(*host, host_identity());
        ASSERT_TRUE(opened.has_value());
        auto parsed = parse_pairing_code(opened->code);
        ASSERT_TRUE(parsed.has_value());
        invitation = *parsed;
        // The session is valid for an hour, longer than the invitation, so in these tests the
        // invitation's own lifetime sets the deadline.
        device = link.open(client_identity(), 1, clock->now() + 1h);
    }

    // Takes the message through its encoded frame both ways, so the codec is exercised too. A
    // refusal by the host comes back as the error, while an ended pairing comes back as an
    // ordinary status message.
    std::expected<PairingMessage, errors::ServiceError> send(PairingMessage message) {
        auto frame = encode_pairing_frame(message);
        EXPECT_TRUE(frame.has_value());
        auto answer = handle_pairing_frame(*host, link, client_identity(), device, *frame);
        if (!answer) return std::unexpected(answer.error());
        return decode_pairing_frame(*answer);
    }
    // The nonce and name are fixed, so a second call for the same invitation repeats the same
    // request. Without a challenge the expectation fails and an empty one is returned, which
    // spares callers a null check.
    PairingMessage::Challenge begin() {
        auto answer = send({PairingMessage::Begin{invitation.host_identity, invitation.invitation_id, invitation.secret,
                                                  filled_key(0x30), "Laptop"}});
        auto* challenge = answer ? std::get_if<PairingMessage::Challenge>(&answer->value) : nullptr;
        EXPECT_NE(challenge, nullptr);
        return challenge ? *challenge : PairingMessage::Challenge{};
    }
    // Reads the code straight from the host's state under its lock and returns it as a string of
    // its own. Empty means there is no pairing.
    std::string comparison_code() {
        auto locked = lock_pairing_state(*host);
        return locked.state.pairing ? locked.state.pairing->code : std::string();
    }
    InvitationProgress progress() { return invitation_progress(*host, invitation.invitation_id); }

    platform::logging::TestSink log;
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<PairingHost> host = new_pairing_host(clock);
    ScriptedPairingLink link;
    PairingInvitation invitation;
    PairingSessionRecord device;
};

// The code's identifier is the invitation's, the comparison appears with
// the device's begin, and every way an invitation ends is seen as such.
TEST_F(InvitationWatchTest, ProgressShowsTheComparisonAndHowTheInvitationEnded) {
    // An open invitation that no device has answered shows neither a comparison nor an end.
    EXPECT_EQ(progress(), InvitationProgress{});
    begin();
    const std::string code = comparison_code();
    // Stops here if there is no pairing, because the empty string from comparison_code() would
    // make the next check meaningless.
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(progress(), (InvitationProgress{code, std::nullopt}));

    struct Case {
        const char* name;
        // Takes the fixture as an argument because the cases are built once, while the invitation
        // and device change with each SetUp().
        std::function<void(InvitationWatchTest&)> end;
        PairingStatus ended;
        // Says two things: whether the loop sends the begin itself, and whether the code must
        // still be shown after the end. Only the silent deadline keeps it; the decline and the
        // failed enrollment send their own begin, and their code is gone afterwards.
        bool comparison;
    };
    const std::vector<Case> cases = {
        {"the device declines", [](InvitationWatchTest& t) { t.send({PairingMessage::Reject{t.begin().pair_id}}); },
         PairingStatus{PairingStatus::Rejected{}}, false},
        {"the deadline passes with no frame since",
         [](InvitationWatchTest& t) { t.clock->advance(kPairingInvitationLifetime); },
         PairingStatus{PairingStatus::Expired{}}, true},
        {"a newer invitation replaces it",
         [](InvitationWatchTest& t) { ASSERT_TRUE(open_user_invitation(*t.host, host_identity())); },
         PairingStatus{PairingStatus::Expired{}}, false},
        {"the enrollment fails",
         [](InvitationWatchTest& t) {
             // The order is fixed: the approve needs the challenge's id and digest, the finish
             // needs the approve, and an outcome is accepted only after the finish.
             const auto challenge = t.begin();
             auto [sender, receiver] = rt::mpsc::channel<PairingId>(1);
             install_pairing_commit_queue(*t.host, std::move(sender));
             ASSERT_TRUE(t.send({PairingMessage::Approve{challenge.pair_id, challenge.digest}}));
             ASSERT_TRUE(finish_pairing_enrollment(*t.host, t.link, challenge.pair_id));
             ASSERT_TRUE(report_pairing_outcome(*t.host, challenge.pair_id, PairingOutcome::failed(4)));
         },
         PairingStatus{PairingStatus::Failed{4}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a live invitation, since the previous case ended its own. The manual
        // clock is not set back, so the new lifetime counts from wherever the clock now stands.
        SetUp();
        if (!c.comparison) {
            c.end(*this);
        } else {
            begin();
            c.end(*this);
        }
        const auto seen = progress();
        ASSERT_TRUE(seen.ended.has_value());
        EXPECT_EQ(*seen.ended, c.ended);
        EXPECT_EQ(seen.comparison.has_value(), c.comparison);
    }
}

TEST_F(InvitationWatchTest, TheHostsCancelEndsTheInvitationUnlessItIsEnrolling) {
    const auto challenge = begin();
    // An identifier that is not the current invitation's is refused and ends nothing, as the
    // successful cancel after it shows.
    EXPECT_FALSE(cancel_user_invitation(*host, test_support::filled_id(0x77)));
    EXPECT_TRUE(cancel_user_invitation(*host, invitation.invitation_id));
    EXPECT_EQ(progress().ended, PairingStatus{PairingStatus::Rejected{}});
    // Exactly one line: the refused cancel before it logged nothing under this message.
    EXPECT_EQ(log.count(kPairingHostLogTarget, "Home pairing invitation cancelled on the host"), 1u);
    // The device's approve no longer counts.
    auto late = send({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
    ASSERT_TRUE(late.has_value());
    // The late approve is answered with the final status instead of an error, and does not revive
    // the pairing.
    EXPECT_EQ(std::get<PairingStatus>(late->value), PairingStatus{PairingStatus::Rejected{}});
    // A second cancel finds the invitation already ended and reports that it changed nothing.
    EXPECT_FALSE(cancel_user_invitation(*host, invitation.invitation_id));

    // Once the enrollment has taken the pairing, the cancel changes nothing.
    SetUp();
    const auto enrolling = begin();
    auto [sender, receiver] = rt::mpsc::channel<PairingId>(1);
    install_pairing_commit_queue(*host, std::move(sender));
    ASSERT_TRUE(send({PairingMessage::Approve{enrolling.pair_id, enrolling.digest}}));
    // This call is the point of no return: from here on only an outcome ends the pairing.
    ASSERT_TRUE(finish_pairing_enrollment(*host, link, enrolling.pair_id));
    EXPECT_FALSE(cancel_user_invitation(*host, invitation.invitation_id));
    // The refused cancel left the comparison on show and no end recorded, so the success reported
    // next still applies.
    EXPECT_EQ(progress(), (InvitationProgress{comparison_code(), std::nullopt}));
    EXPECT_TRUE(report_pairing_outcome(*host, enrolling.pair_id, PairingOutcome::success()));
    EXPECT_TRUE(std::holds_alternative<PairingStatus::Paired>(progress().ended->value));
}

// The wait answers a change made after it began, the deadline alone, and
// its stop token; the comparison wait ends without a code when the
// invitation ends first.
TEST_F(InvitationWatchTest, TheWaitWakesOnAChangeTheDeadlineAndItsStop) {
    // A single-threaded runtime driven by run_until_idle() makes the test deterministic: after it
    // returns, a task that is not finished is really waiting.
    rt::Runtime runtime(rt::Runtime::current_thread("invitation-watch"));
    rt::CancellationToken stop;
    auto comparison = runtime.spawn(wait_for_pairing_comparison(host, invitation.invitation_id, stop));
    // Lets the wait begin before the device does, so that it must be woken by the change and
    // cannot simply find the code on its first look.
    runtime.run_until_idle();
    EXPECT_FALSE(comparison.is_finished());
    begin();
    runtime.run_until_idle();
    auto code = comparison.try_join();
    // The outer layers say that the task has finished and gave a result; the innermost optional is
    // the wait's own answer.
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, std::optional<std::string>(comparison_code()));

    // Passes in the progress already seen. The wait returns only for something different, so the
    // comparison on show must not end it.
    auto until_end = runtime.spawn(
        next_invitation_progress(host, invitation.invitation_id, InvitationProgress{comparison_code(), {}}, stop));
    runtime.run_until_idle();
    EXPECT_FALSE(until_end.is_finished());
    // Only the clock moves: no frame arrives and nobody notifies, so the deadline itself has to
    // wake the wait.
    clock->advance(kPairingInvitationLifetime);
    runtime.run_until_idle();
    auto ended = until_end.try_join();
    ASSERT_TRUE(ended && *ended && **ended);
    EXPECT_EQ((**ended)->ended, PairingStatus{PairingStatus::Expired{}});

    SetUp();
    auto never = runtime.spawn(wait_for_pairing_comparison(host, invitation.invitation_id, stop));
    runtime.run_until_idle();
    ASSERT_TRUE(cancel_user_invitation(*host, invitation.invitation_id));
    runtime.run_until_idle();
    auto none = never.try_join();
    ASSERT_TRUE(none && *none);
    // No code, because the invitation ended before any device began. The stop token is still
    // untouched here, so it cannot be the reason.
    EXPECT_EQ(**none, std::nullopt);

    SetUp();
    // The empty progress equals that of a fresh invitation, so the wait has nothing to report and
    // blocks.
    auto stopped = runtime.spawn(next_invitation_progress(host, invitation.invitation_id, {}, stop));
    runtime.run_until_idle();
    EXPECT_FALSE(stopped.is_finished());
    // Comes last because all the waits share this token. A stopped wait answers with no progress
    // at all, unlike an ended invitation, which gives progress with its end set.
    stop.cancel();
    runtime.run_until_idle();
    auto answer = stopped.try_join();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, std::nullopt);
}

}  // namespace
}  // namespace korvane::mesh_vpn::pairing::host
