// The Home host window's "Add device" with the real pairing host in
// process: its task on a runtime of its own, a device's frames scripted
// through the host's frame handling, the modal drawn headless. The modal
// shows the invitation's code, then the comparison code the host holds;
// Cancel ends the invitation; a failed open and each way of ending show
// their texts, a paired device closes the modal.
#include "mesh_vpn/ui/home_host/add_device.hpp"

#include <gtest/gtest.h>

#include "mesh_vpn/pairing/host/invitation_watch.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "pairing/host/scripted_pairing_link.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "ui/support/headless_imgui.hpp"

namespace korvane::mesh_vpn::ui::home_host {
namespace {

namespace rt = platform::runtime;
namespace host = pairing::host;
using pairing::PairingMessage;
using pairing::PairingStatus;
using test_support::client_identity;
using test_support::filled_key;
using test_support::host_identity;
using namespace std::chrono_literals;

// Runs the add-device action against a real pairing host and plays the device by passing encoded
// frames to handle_pairing_frame. start_add_device starts a task on the fixture's runtime, and
// what the task reports reaches action.stage as events that have to be drained, so the helpers
// poll instead of reading the stage once. The usual order is start, wait for the code, let the
// device begin, wait for the comparison, end the invitation, wait for the task to finish. The
// pairing host holds the state shared by both sides and is read under its lock, and its clock
// moves only when a test advances it.
class AddDeviceTest : public ::testing::Test {
public:
    // Drains the action's events until `done` holds for its stage.
    bool stage_eventually(const std::function<bool(const AddDeviceStage&)>& done) {
        // Draining is part of the polled condition: the task's progress shows in action.stage only
        // once its events are applied, so polling the stage alone would wait in vain.
        return test_support::eventually([&] {
            drain_add_device_events(action);
            return done(action.stage);
        });
    }
    template <class Stage>
    const Stage* shown() {
        // The returned pointer leads into the variant action.stage. It is good only until the
        // stage changes to another alternative, so a code still needed after the next wait has to
        // be copied first.
        if (!stage_eventually([](const AddDeviceStage& s) { return std::holds_alternative<Stage>(s); })) return nullptr;
        return &std::get<Stage>(action.stage);
    }
    bool idle_eventually() {
        // This waits for the task and applies no events; its last event may still be queued when
        // this returns true.
        return test_support::eventually([&] { return !tasks::view_task_running(action.tasks); });
    }
    std::optional<pairing::PairingInvitation> open_invitation() {
        // The invitation is copied out while the lock is held, and the lock is released on return.
        // The helper takes the lock itself, so call it without holding the host's state.
        auto locked = host::lock_pairing_state(*pairing_host);
        return locked.state.invitation;
    }
    // The device's begin under the code the modal shows.
    PairingMessage::Challenge device_begins(const std::string& code) {
        auto invitation = pairing::parse_pairing_code(code);
        EXPECT_TRUE(invitation.has_value());
        // ASSERT macros need a function returning void, so this helper reports with EXPECT and
        // leaves early with an empty challenge.
        if (!invitation) return {};
        // The device knows the host only through the code: identity, invitation id and secret are
        // taken from it and sent back in the Begin.
        auto frame = pairing::encode_pairing_frame({PairingMessage::Begin{
            invitation->host_identity, invitation->invitation_id, invitation->secret, filled_key(0x30), "Laptop"}});
        auto answer = host::handle_pairing_frame(*pairing_host, link, client_identity(), device, *frame);
        EXPECT_TRUE(answer.has_value());
        // A refused frame passes its error on into `decoded`, so a refusal, an undecodable answer
        // and an answer of another type all end as a null `challenge`.
        auto decoded = answer ? pairing::decode_pairing_frame(*answer) : std::unexpected(answer.error());
        auto* challenge = decoded ? std::get_if<PairingMessage::Challenge>(&decoded->value) : nullptr;
        EXPECT_NE(challenge, nullptr);
        return challenge ? *challenge : PairingMessage::Challenge{};
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<host::PairingHost> pairing_host = host::new_pairing_host(clock);
    test_support::ScriptedPairingLink link;
    // Initialised from `link` and `clock`, so both have to be declared above it.
    host::PairingSessionRecord device = link.open(client_identity(), 1, clock->now() + 1h);
    rt::Runtime runtime{rt::Runtime::multi_thread(1, "add-device-test")};
    // Declared after the runtime whose handle it holds, so it is destroyed first, while the
    // runtime still exists.
    AddDeviceAction action{runtime.handle(), [] {}};
};

TEST_F(AddDeviceTest, ShowsTheCodeThenTheHostsComparisonAndCancelEndsTheInvitation) {
    start_add_device(action, pairing_host, host_identity());
    EXPECT_TRUE(action.open);
    const auto* code = shown<stages::ShowingCode>();
    ASSERT_NE(code, nullptr);
    // The code is the open invitation's, for this host.
    auto parsed = pairing::parse_pairing_code(code->code);
    ASSERT_TRUE(parsed.has_value());
    // Wrapping the parsed code in an optional lets a missing invitation compare as unequal instead
    // of being dereferenced.
    EXPECT_EQ(std::optional(*parsed), open_invitation());
    EXPECT_EQ(parsed->host_identity, host_identity());
    // A second click while it shows changes nothing.
    const auto generation = action.tasks.generation;
    start_add_device(action, pairing_host, host_identity());
    // An unchanged generation shows that the second click started no new task.
    EXPECT_EQ(action.tasks.generation, generation);

    device_begins(code->code);
    const auto* comparison = shown<stages::ShowingComparison>();
    ASSERT_NE(comparison, nullptr);
    {
        // The block releases the host's state before the cancel below, which has to change that
        // same state to end the invitation.
        auto locked = host::lock_pairing_state(*pairing_host);
        ASSERT_TRUE(locked.state.pairing.has_value());
        EXPECT_EQ(comparison->comparison, locked.state.pairing->code);
    }

    cancel_add_device(action);
    // The modal closes at once, while the invitation is ended by the task; hence the wait before
    // the host is looked at.
    EXPECT_FALSE(action.open);
    ASSERT_TRUE(idle_eventually());
    EXPECT_EQ(open_invitation(), std::nullopt);
    // Taken only after open_invitation() above, which locks the state for itself.
    auto locked = host::lock_pairing_state(*pairing_host);
    EXPECT_EQ(locked.state.last_status, PairingStatus{PairingStatus::Rejected{}});
}

// Each end of the invitation, with the code showing or the comparison:
// the texts the modal shows, or the modal closed for a paired device.
TEST_F(AddDeviceTest, TheInvitationsEndShowsItsTextAndAPairedDeviceClosesTheModal) {
    struct Case {
        const char* name;
        // Whether the device sends its Begin first. If not, `end` receives an empty challenge.
        bool begun;
        std::function<void(AddDeviceTest&, const PairingMessage::Challenge&)> end;
        // The stage the modal stays open with; no value means that the modal has to close by
        // itself.
        std::optional<stages::Ended> shown;
    };
    // The cases run one after another on the same host and action, so each has to leave the modal
    // closed and the task finished for the next.
    const std::vector<Case> cases = {
        {"expired", false, [](AddDeviceTest& t, const auto&) { t.clock->advance(host::kPairingInvitationLifetime); },
         stages::Ended{"Pairing code no longer valid", ""}},
        {"declined on the device", true,
         [](AddDeviceTest& t, const PairingMessage::Challenge& challenge) {
             auto frame = pairing::encode_pairing_frame({PairingMessage::Reject{challenge.pair_id}});
             ASSERT_TRUE(host::handle_pairing_frame(*t.pairing_host, t.link, client_identity(), t.device, *frame));
         },
         stages::Ended{"Pairing declined", ""}},
        {"enrollment failed", true,
         [](AddDeviceTest& t, const PairingMessage::Challenge& challenge) {
             // The receiver lives until the lambda ends, so the installed sender keeps a live
             // peer. Nothing reads from it: the steps that follow an approval are made by hand
             // below.
             auto [sender, receiver] = rt::mpsc::channel<pairing::PairingId>(1);
             host::install_pairing_commit_queue(*t.pairing_host, std::move(sender));
             // The Approve repeats both the pair id and the digest of the challenge being
             // answered.
             auto frame = pairing::encode_pairing_frame({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
             ASSERT_TRUE(host::handle_pairing_frame(*t.pairing_host, t.link, client_identity(), t.device, *frame));
             ASSERT_TRUE(host::finish_pairing_enrollment(*t.pairing_host, t.link, challenge.pair_id));
             ASSERT_TRUE(
                 host::report_pairing_outcome(*t.pairing_host, challenge.pair_id, host::PairingOutcome::failed(3)));
         },
         stages::Ended{"Pairing failed", "The Home host is not linked to a Korvane account."}},
        {"paired", true,
         [](AddDeviceTest& t, const PairingMessage::Challenge& challenge) {
             // The same steps as for the failed enrollment, so the reported outcome alone decides
             // between an error text and a closed modal.
             auto [sender, receiver] = rt::mpsc::channel<pairing::PairingId>(1);
             host::install_pairing_commit_queue(*t.pairing_host, std::move(sender));
             auto frame = pairing::encode_pairing_frame({PairingMessage::Approve{challenge.pair_id, challenge.digest}});
             ASSERT_TRUE(host::handle_pairing_frame(*t.pairing_host, t.link, client_identity(), t.device, *frame));
             ASSERT_TRUE(host::finish_pairing_enrollment(*t.pairing_host, t.link, challenge.pair_id));
             ASSERT_TRUE(
                 host::report_pairing_outcome(*t.pairing_host, challenge.pair_id, host::PairingOutcome::success()));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_add_device(action, pairing_host, host_identity());
        const auto* code = shown<stages::ShowingCode>();
        ASSERT_NE(code, nullptr);
        PairingMessage::Challenge challenge;
        if (c.begun) {
            challenge = device_begins(code->code);
            ASSERT_NE(shown<stages::ShowingComparison>(), nullptr);
        }
        // An ASSERT failing inside the lambda leaves only the lambda; the checks below still run.
        c.end(*this, challenge);
        ASSERT_TRUE(idle_eventually());
        // The task has finished, but its closing event may still be queued, and the stage is
        // compared directly below.
        drain_add_device_events(action);
        if (c.shown) {
            EXPECT_TRUE(action.open);
            EXPECT_EQ(action.stage, AddDeviceStage(*c.shown));
            // Closes the modal that shows the end, so the next case starts from a closed one, as
            // it does after a pairing.
            cancel_add_device(action);
        } else {
            EXPECT_FALSE(action.open);
        }
    }
}

TEST_F(AddDeviceTest, AnInvitationThatCannotOpenShowsTheErrorAndAStaleEventIsDropped) {
    start_add_device(action, pairing_host, "not a host identity");
    const auto* ended = shown<stages::Ended>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->title, home_pairing::texts::kPairingFailed);
    // Asks the host directly with the same bad identity, so the expected message is the host's own
    // error and not a copy of its wording.
    const auto refused = host::open_pairing_invitation(*pairing_host, "not a host identity");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ended->message, errors::to_string(refused.error()));
    EXPECT_EQ(open_invitation(), std::nullopt);

    // An event of an earlier task never reaches the modal.
    cancel_add_device(action);
    ASSERT_TRUE(idle_eventually());
    start_add_device(action, pairing_host, host_identity());
    // One generation behind the running task. Nothing is drained between this call and the next
    // check, so the real code cannot have replaced Opening yet.
    apply_add_device_event(action, {events::CodeOpened{"old"}, action.tasks.generation - 1});
    EXPECT_EQ(action.stage, AddDeviceStage(stages::Opening{}));
    // The running task's own event still gets through, so only the stale one was dropped.
    ASSERT_NE(shown<stages::ShowingCode>(), nullptr);
    cancel_add_device(action);
    ASSERT_TRUE(idle_eventually());
}

// The modal as drawn: the code under its caption with the code as its
// value (what the window's tests read), then the comparison; Cancel and
// Escape both close it and end the invitation.
TEST_F(AddDeviceTest, TheModalShowsEachCodeAndItsCancelAndEscapeEndTheInvitation) {
    test_support::HeadlessImGui imgui;
    theme::install_fonts();
    widgets::WidgetRegistry registry;
    const auto palette = theme::light_palette();
    const auto draw = [&] {
        registry.begin_frame();
        // This test never drains events itself: drawing the view again and again is what takes the
        // modal from one code to the next.
        add_device_view(action, registry, palette, true);
    };
    const auto node = [&](std::string_view role, std::string_view label) { return registry.find(role, label); };
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        start_add_device(action, pairing_host, host_identity());
        ASSERT_TRUE(test_support::eventually([&] {
            for (int i = 0; i < 3; ++i)
                imgui.frame(draw);
            return node("code", texts::kPairingCode).has_value();
        }));
        // A copy, because node() returns a temporary and the next frame fills the registry anew.
        const auto code = node("code", texts::kPairingCode)->value;
        EXPECT_EQ(std::optional(*pairing::parse_pairing_code(code)), open_invitation());
        EXPECT_TRUE(node("modal", kAddDeviceModal));
        device_begins(code);
        ASSERT_TRUE(test_support::eventually([&] {
            imgui.frame(draw);
            return node("code", texts::kVerificationCode).has_value();
        }));
        EXPECT_EQ(node("code", texts::kVerificationCode)->value.size(), 8u);
        EXPECT_FALSE(node("code", texts::kPairingCode));
        if (escape) {
            // The draw closure goes along because the key press is played over frames of the
            // modal, which has to be on screen to react.
            imgui.press(test_support::kEscapeKey, draw);
        } else {
            const auto cancel = node("button", texts::kCancel);
            ASSERT_TRUE(cancel);
            imgui.click(cancel->rect.x + cancel->rect.width / 2, cancel->rect.y + cancel->rect.height / 2, draw);
        }
        EXPECT_FALSE(action.open);
        ASSERT_TRUE(idle_eventually());
        EXPECT_EQ(open_invitation(), std::nullopt);
        // The registry may still hold the modal from the frames that played the click or key, so a
        // fresh frame is needed to see it gone.
        imgui.frame(draw);
        EXPECT_FALSE(node("modal", kAddDeviceModal));
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_host
