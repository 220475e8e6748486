// The add-home dialog's pairing session and approval task on a real
// runtime, with a scripted pairing client that honours its token and its
// two channels: the start failures (each one PairingFailed 11 and a
// warning naming the cause, no client started), the forwarding of the
// client's events with the task's generation, the end steps on every way
// out (the slot emptied, the cell cleared only while it holds the task's
// own generation), the event queue's limit of 16 with final events kept,
// and the approval's bytes and its failure.
#include "mesh_vpn/ui/pairing/session/pairing_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/device_name.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

namespace rt = platform::runtime;
namespace client = mesh_vpn::pairing::client;
using namespace std::chrono_literals;
using client::PairingUpdate;

// What the scripted client saw, and what it does: it sends `updates`, then
// waits for its token when `wait_for_cancel`, recording every decision.
struct ScriptedClient {
    // Set before the task starts and not guarded by the mutex, as is `wait_for_cancel`.
    std::vector<PairingUpdate> updates;
    bool wait_for_cancel = false;
    // Guards the recorded inputs and decisions, which the client writes on a runtime thread.
    std::mutex mutex;
    std::optional<std::string> client_name;
    std::optional<std::string> client_identity;
    std::vector<std::string> seeds;
    std::vector<client::PairingDecision> decisions;
    // Atomic because tests poll these flags while the client may still be running.
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    // While set, the client waits before it sends anything.
    std::atomic<bool> hold{false};
};

// Both parameters are taken by value, so they live in the coroutine's frame across every
// suspension.
rt::Task<void> run_scripted(std::shared_ptr<ScriptedClient> script, client::PairingClientInputs inputs) {
    script->started = true;
    {
        const std::lock_guard lock(script->mutex);
        script->client_name = inputs.client_name;
        script->client_identity = inputs.identity->text();
        script->seeds = inputs.seed_relays;
    }
    // Cancellation ends the hold as well, so a held client cannot keep a cancelled session
    // waiting. The updates are still sent afterwards.
    while (script->hold && !inputs.cancellation.is_cancelled()) {
        auto pause = rt::system_clock()->sleep(5ms);
        co_await std::move(pause);
    }
    // Each update is copied before it is moved into the channel, so the script stays whole. The
    // result of the send is ignored: the client goes on even when nobody receives.
    for (auto update : script->updates) {
        auto sending = inputs.events.send(std::move(update));
        (void)co_await std::move(sending);
    }
    // try_receive does not wait, so the token is looked at again about every 5 ms, whether or not
    // decisions arrive.
    while (script->wait_for_cancel && !inputs.cancellation.is_cancelled()) {
        while (auto decision = inputs.decisions.try_receive()) {
            const std::lock_guard lock(script->mutex);
            script->decisions.push_back(*decision);
        }
        auto pause = rt::system_clock()->sleep(5ms);
        co_await std::move(pause);
    }
    // Set last, so a test that sees it knows that no more decisions will be recorded.
    script->ended = true;
}

PairingClientRun scripted(const std::shared_ptr<ScriptedClient>& script) {
    // The lambda is an ordinary function that hands its capture to the coroutine as an argument.
    // Were it a coroutine itself, `script` would live in the closure and could be gone when the
    // coroutine resumes.
    return [script](client::PairingClientInputs inputs) { return run_scripted(script, std::move(inputs)); };
}

// Takes only what is waiting now, so it has to be called after the task under test has finished,
// or later events are missed.
std::vector<PairingUiEvent> drain(PairingUiReceiver& receiver) {
    std::vector<PairingUiEvent> taken;
    while (auto event = receiver.try_next())
        taken.push_back(std::move(*event));
    return taken;
}

// Wires a session to a queue, slot, cell, token and client that the test can inspect or disturb.
// GoogleTest builds a new fixture for each test, but several runs within one test share these
// objects.
class PairingSession : public ::testing::Test {
protected:
    PairingSession() {
        auto [sender, receiver] = pairing_ui_queue();
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
        // Only a name at this point; nothing here creates the file.
        identity_path_ = folder_.path() / "device.key";
    }

    DesktopPairingInputs inputs(std::uint64_t generation) {
        // The cell holds the generation before the task runs, as if the task were the active one.
        // Only then does a 0 at the end show that the task cleared it.
        cell_->store(generation);
        DesktopPairingInputs in{
            .events = *sender_,
            .identity_path = identity_path_,
            .invitation = test_support::sample_invitation(),
            .token = token_,
            .confirmation = slot_,
            .repaint = [this] { ++repaints_; },
            .active_task = cell_,
            .generation = generation,
            .device_name = [] { return std::string("Rig laptop"); },
            .seed_relays =
                [] { return config::load_seed_relays_from("[[relay]]\naddress = \"127.0.0.1:7000\"\nname = \"r\"\n"); },
            .run_client = scripted(client_),
        };
        return in;
    }
    // Takes the slot's mutex because a running task fills and empties the slot on another thread.
    bool slot_empty() {
        const std::lock_guard lock(slot_->mutex);
        return !slot_->entry.has_value();
    }

    platform::logging::TestSink sink_{"warn"};
    test_support::TempFolder folder_;
    std::filesystem::path identity_path_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "pairing-test")};
    std::optional<PairingUiSender> sender_;
    // Optional so that a test can destroy the receiver midway and so play a closed window.
    std::optional<PairingUiReceiver> receiver_;
    rt::CancellationToken token_;
    ConfirmationSlotPtr slot_ = std::make_shared<ConfirmationSlot>();
    // Zero means that no task is active, the value the tests expect once a session has cleared its
    // own generation.
    tasks::GenerationCell cell_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Atomic because a spawned session runs on the runtime's threads, not on the test's.
    std::atomic<int> repaints_{0};
    std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
};

// Each row spoils one part of otherwise good inputs and names a piece of text that the logged
// error must contain.
TEST_F(PairingSession, EachStartFailurePostsReasonElevenAndLogsItsCause) {
    const std::string own_identity = test_support::identity_text_of_seed(0x42);
    const struct {
        const char* name;
        std::function<void(DesktopPairingInputs&)> change;
        const char* cause;
    } rows[] = {
        {"bad seed list",
         [](DesktopPairingInputs& in) {
             // This relay entry has a name but no address, unlike the one in the fixture.
             in.seed_relays = [] { return config::load_seed_relays_from("[[relay]]\nname = \"r\"\n"); };
         },
         ""},
        {"invalid host identity", [](DesktopPairingInputs& in) { in.invitation.host_identity = "not-an-identity"; },
         "invalid pairing identity"},
        {"invalid device name", [](DesktopPairingInputs& in) { in.device_name = [] { return std::string(); }; },
         "device name is invalid"},
        {"identity path is a folder", [&](DesktopPairingInputs& in) { in.identity_path = folder_.path(); }, ""},
        {"the Home is this device",
         [&](DesktopPairingInputs& in) {
             const auto path = folder_.path() / "own.key";
             std::array<std::uint8_t, 32> seed{};
             // The same seed as in `own_identity`, so the key on disk and the invitation's host
             // identity are one and the same.
             seed.fill(0x42);
             ASSERT_TRUE(identity::write_identity_file(path, relay::crypto::IdentityKey::from_seed(seed)));
             in.identity_path = path;
             in.invitation.host_identity = own_identity;
         },
         "a Home cannot pair with itself"},
    };
    // Raised before each run, so the five rows use 41 to 45 and an event carrying another row's
    // generation would not match.
    std::uint64_t generation = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, the warnings of earlier rows would add to the count of one expected below.
        sink_.clear();
        DesktopPairingInputs in = inputs(++generation);
        row.change(in);
        (void)runtime_.block_on(desktop_pairing_task(std::move(in)));
        const auto events = drain(*receiver_);
        // Exactly one event means that the start checks fail before Contacting is posted.
        ASSERT_EQ(events.size(), 1u);
        const auto* failed = std::get_if<events::PairingFailed>(&events[0].kind);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, 11);
        EXPECT_EQ(events[0].generation, generation);
        const auto logged = sink_.events();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].target, kSessionLogTarget);
        EXPECT_EQ(logged[0].message, "desktop pairing could not start");
        EXPECT_NE(logged[0].field("error").value_or("").find(row.cause), std::string::npos)
            << logged[0].field("error").value_or("");
        EXPECT_FALSE(logged[0].field("error").value_or("").empty());
        EXPECT_EQ(cell_->load(), 0u);
        EXPECT_TRUE(slot_empty());
    }
    // One check covers all rows, since they share the same scripted client.
    EXPECT_FALSE(client_->started);
}

TEST_F(PairingSession, ForwardsTheClientsEventsWithItsGenerationAndEndsWhenTheClientDoes) {
    mesh_vpn::pairing::PairingComparison comparison;
    comparison.code = "12345678";
    comparison.pair_id = test_support::filled_id(3);
    // Three updates lead to four events, because the session posts Contacting itself before the
    // client's first. Comparison arrives as CompareCodes and ApprovalSent as Registering.
    client_->updates = {PairingUpdate{PairingUpdate::Comparison{comparison}},
                        PairingUpdate{PairingUpdate::ApprovalSent{}},
                        PairingUpdate{PairingUpdate::Paired{test_support::host_identity(), "Rig home"}}};
    DesktopPairingInputs in = inputs(5);
    // A host name of "localhost" names this computer "Linux computer".
    in.device_name = [] { return mesh_vpn::pairing::device_name_from_host_name("localhost"); };
    (void)runtime_.block_on(desktop_pairing_task(std::move(in)));

    const auto events = drain(*receiver_);
    ASSERT_EQ(events.size(), 4u);
    for (const auto& event : events)
        EXPECT_EQ(event.generation, 5u);
    EXPECT_TRUE(std::holds_alternative<events::Contacting>(events[0].kind));
    ASSERT_TRUE(std::holds_alternative<events::CompareCodes>(events[1].kind));
    EXPECT_EQ(std::get<events::CompareCodes>(events[1].kind).comparison, comparison);
    EXPECT_TRUE(std::holds_alternative<events::Registering>(events[2].kind));
    ASSERT_TRUE(std::holds_alternative<events::Paired>(events[3].kind));
    EXPECT_EQ(std::get<events::Paired>(events[3].kind).host_identity, test_support::host_identity());
    EXPECT_EQ(client_->client_name, std::optional<std::string>("Linux computer"));
    EXPECT_EQ(client_->seeds, std::vector<std::string>{"127.0.0.1:7000"});
    // The identity file was created for the client.
    EXPECT_EQ(client_->client_identity, identity::read_identity_public_key_text(identity_path_).value_or(""));
    EXPECT_EQ(cell_->load(), 0u);
    EXPECT_TRUE(slot_empty());
    // At least one repaint for each of the four events; a lower bound, so extra repaints do no
    // harm.
    EXPECT_GE(repaints_.load(), 4);

    // The other updates map one to one.
    const struct {
        PairingUpdate update;
        // The position in the event variant, so reordering its alternatives changes the numbers
        // expected here.
        std::size_t kind;
    } rows[] = {
        {PairingUpdate{PairingUpdate::Declined{}}, 5},
        {PairingUpdate{PairingUpdate::Expired{}}, 6},
        {PairingUpdate{PairingUpdate::Failed{4}}, 7},
    };
    for (const auto& row : rows) {
        client_->updates = {row.update};
        (void)runtime_.block_on(desktop_pairing_task(inputs(6)));
        const auto mapped = drain(*receiver_);
        // Contacting again comes first, which puts the mapped event at index 1.
        ASSERT_EQ(mapped.size(), 2u);
        EXPECT_EQ(mapped[1].kind.index(), row.kind);
    }
}

// The session may clear the cell only while its own generation is in it; otherwise it would wipe
// out the task that replaced it.
TEST_F(PairingSession, CancellingStopsTheClientAndLeavesALaterGenerationInTheCell) {
    client_->wait_for_cancel = true;
    // Spawned rather than blocked on, since the test has to act while the session runs. Building
    // the inputs has already stored 8 in the cell.
    auto running = runtime_.spawn(desktop_pairing_task(inputs(8)));
    // A filled slot shows that the session is under way, so the 9 stored next replaces the 8 of a
    // live task.
    ASSERT_TRUE(test_support::eventually([&] { return !slot_empty(); }));
    // A newer task took the cell meanwhile.
    cell_->store(9);
    token_.cancel();
    // The client waits for its token, so `ended` shows that the cancellation reached it.
    ASSERT_TRUE(test_support::eventually([&] { return client_->ended.load() && slot_empty(); }));
    ASSERT_TRUE(test_support::eventually([&] { return running.is_finished(); }));
    // The 9 survives because the finishing task compares it with its own 8 and leaves it alone.
    EXPECT_EQ(cell_->load(), 9u);
}

TEST_F(PairingSession, AGoneWindowEndsTheSessionAndClearsTheCell) {
    client_->wait_for_cancel = true;
    client_->updates = {PairingUpdate{PairingUpdate::ApprovalSent{}}};
    // Keeps the update back until the receiver is gone. Without the hold it could be queued first,
    // and the session would not meet a closed window.
    client_->hold = true;
    auto running = runtime_.spawn(desktop_pairing_task(inputs(12)));
    ASSERT_TRUE(test_support::eventually([&] { return !slot_empty(); }));
    receiver_.reset();
    client_->hold = false;
    // The test never cancels the token itself, so the session has to end because its events can no
    // longer be delivered.
    ASSERT_TRUE(test_support::eventually([&] { return running.is_finished(); }));
    // Here the cell still holds the task's own 12, so it is cleared.
    EXPECT_EQ(cell_->load(), 0u);
    EXPECT_TRUE(slot_empty());
    // Polled separately, because the client may finish a little after the session task. It waits
    // for cancellation, so its end shows that the session stopped it.
    EXPECT_TRUE(test_support::eventually([&] { return client_->ended.load(); }));
}

// The return value tells the producer whether to go on, not whether the event was delivered: a
// full queue still gives true, a missing receiver gives false.
TEST_F(PairingSession, AFullQueueDropsProgressButKeepsTheLatestFinalEvent) {
    // Fills the queue exactly to its limit, which must not yet log a warning.
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(post_pairing_ui_event(*sender_, {events::Registering{}, 1}));
    EXPECT_EQ(sink_.count(kSessionLogTarget, "desktop pairing UI event queue is full"), 0u);
    // The seventeenth: a progress event is lost, the producer goes on.
    EXPECT_TRUE(post_pairing_ui_event(*sender_, {events::Contacting{}, 1}));
    EXPECT_EQ(sink_.count(kSessionLogTarget, "desktop pairing UI event queue is full"), 1u);
    // A final one waits beside the queue; a later final replaces it.
    EXPECT_TRUE(post_pairing_ui_event(*sender_, {events::PairingFailed{9}, 1}));
    EXPECT_TRUE(post_pairing_ui_event(*sender_, {events::Paired{"host", std::nullopt}, 2}));
    // Still one: final events that find the queue full are kept aside without a warning.
    EXPECT_EQ(sink_.count(kSessionLogTarget, "desktop pairing UI event queue is full"), 1u);
    const auto events = drain(*receiver_);
    // The 16 queued events plus the one final event held beside them. Paired has replaced
    // PairingFailed and comes out last, with its own generation 2.
    ASSERT_EQ(events.size(), 17u);
    EXPECT_TRUE(std::holds_alternative<events::Paired>(events.back().kind));
    EXPECT_EQ(events.back().generation, 2u);

    // With the receiver gone, progress and final events are both refused.
    receiver_.reset();
    EXPECT_FALSE(post_pairing_ui_event(*sender_, {events::Contacting{}, 1}));
    EXPECT_FALSE(post_pairing_ui_event(*sender_, {events::CodeExpired{}, 1}));
}

TEST_F(PairingSession, TheApprovalCarriesTheComparisonOrFailsWithReasonElevenAndCancelsTheClient) {
    // Room for a single decision, so one unread entry is enough to make the channel full later on.
    auto [decisions, decided] = rt::mpsc::channel<client::PairingDecision>(1);
    rt::CancellationToken client_token;
    const PairingApprovalInputs approval{
        .events = *sender_,
        .decisions = decisions,
        .client_token = client_token,
        .repaint = [this] { ++repaints_; },
        .generation = 3,
        .pair_id = test_support::filled_id(0x10),
        .digest = test_support::filled_key(0x20),
    };
    (void)runtime_.block_on(desktop_pairing_approval_task(approval));
    auto sent = decided.try_receive();
    ASSERT_TRUE(sent);
    // A decline of 0 marks the decision as an approval.
    EXPECT_EQ(sent->decline, 0);
    EXPECT_EQ(sent->pair_id, test_support::filled_id(0x10));
    EXPECT_EQ(sent->digest, test_support::filled_key(0x20));
    // A delivered approval leaves the client running, as it still has to finish the pairing, and
    // posts no event of its own.
    EXPECT_FALSE(client_token.is_cancelled());
    EXPECT_TRUE(drain(*receiver_).empty());

    // Full, then closed: each posts reason 11 and stops the client.
    for (const char* how : {"full", "closed"}) {
        SCOPED_TRACE(how);
        sink_.clear();
        rt::CancellationToken token;
        // A copy with a fresh token for each round, so a cancellation seen below belongs to this
        // round alone.
        PairingApprovalInputs again = approval;
        again.client_token = token;
        if (std::string_view(how) == "full") {
            // Takes the only place in the channel. The approval must then fail at once; if it
            // waited for room, block_on would never return, as nobody is receiving.
            ASSERT_TRUE(decisions.try_send(client::PairingDecision{}));
        } else {
            // Emptied before closing, so this round fails because the channel is closed and not
            // because it is full.
            while (decided.try_receive()) {
            }
            decided.close();
        }
        (void)runtime_.block_on(desktop_pairing_approval_task(std::move(again)));
        const auto events = drain(*receiver_);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<events::PairingFailed>(events[0].kind));
        EXPECT_EQ(std::get<events::PairingFailed>(events[0].kind).reason, 11);
        EXPECT_EQ(events[0].generation, 3u);
        EXPECT_TRUE(token.is_cancelled());
        const auto logged = sink_.events();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].message, "desktop pairing approval failed");
        // Both causes share one text, so the log does not tell a full channel from a closed one.
        EXPECT_EQ(logged[0].field("error"), std::optional<std::string>("pairing session unavailable or busy"));
        // Removes the filler decision before the next round begins.
        if (std::string_view(how) == "full") (void)decided.try_receive();
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing
