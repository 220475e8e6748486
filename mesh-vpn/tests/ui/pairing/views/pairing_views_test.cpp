// The add-home dialog's controller: how each background event moves its
// status (by generation, with the comparison rule of the verification
// input), the final events a full queue keeps, the rule for work that
// vanished, the rows' enabling rules while work or the camera runs,
// "Continue" on real codes made by the code writers (an invitation,
// connection codes, identities, a too long text), the access password
// check, the camera and image hooks, the Verify comparison, and dismissal
// on a real ImGui context without a display.
#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/eventually.hpp"
#include "support/flatc_tool.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "ui/support/headless_imgui.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// A connection code as the Home host's tooling writes it; `cut` bytes
// short of its end for a damaged one.
std::string connection_code(int version, const std::string& host, std::size_t cut = 0) {
    // The doubled braces are fmt's escape for single ones, so the tool receives plain JSON. The
    // version is a parameter because a code with version 2 must be told apart from a damaged one.
    auto bytes = test_support::flatc_encode(
        test_support::schema_file("pairing/home_code/schema/connection_code"),
        fmt::format(R"({{"version": {}, "host_identity": "{}", "access": 1}})", version, host));
    // The cut has to leave more than eight bytes over, so a damaged code is still a real beginning
    // of a code and not an empty text.
    EXPECT_GT(bytes.size(), cut + 8);
    bytes.resize(bytes.size() - cut);
    // The bytes are cut before the encoding, so even a damaged code is well-formed base64 and its
    // fault shows only once the content is decoded.
    return relay::crypto::base64_encode(bytes, relay::crypto::Base64Alphabet::UrlSafe);
}

// One id fills both the pair id and the digest: two comparisons with the same id count as the same
// pair, and different ids differ in both. The digits are the same by default, so a test must pass
// its own when they matter.
mesh_vpn::pairing::PairingComparison comparison(std::uint8_t id, std::string code = "12345678") {
    mesh_vpn::pairing::PairingComparison c;
    c.code = std::move(code);
    c.remaining = 250s;
    c.pair_id = test_support::filled_id(id);
    c.digest = test_support::filled_key(id);
    return c;
}

// A connection check that answers what the test chose, after the test
// lets it.
struct ScriptedCheck {
    // The answer is a plain member that the runtime's threads read, so a test changes it only
    // while no check is running. The hold flag is atomic because it may change during a check.
    admission::HomeConnectFailure answer = admission::HostAnswerAccepted{};
    std::atomic<bool> hold{false};
    std::mutex mutex;
    std::vector<std::optional<std::string>> passwords;
};
// The arguments are taken by value because the coroutine goes on after its caller has returned.
// The shared pointer keeps the script alive for as long as a check uses it.
rt::Task<admission::HomeConnectFailure> run_check(std::shared_ptr<ScriptedCheck> check,
                                                  std::optional<config::SecretText> password,
                                                  rt::CancellationToken token) {
    {
        // The lock ends with this block, before the first co_await. A coroutine may resume on
        // another thread, and a mutex must be unlocked by the thread that locked it.
        const std::lock_guard lock(check->mutex);
        check->passwords.push_back(password ? std::optional<std::string>(password->view()) : std::nullopt);
    }
    // A held check ends when the test lets it go or when its token is cancelled. Cancelling only
    // ends the wait: the scripted answer is returned all the same.
    while (check->hold && !token.is_cancelled()) {
        auto pause = rt::system_clock()->sleep(5ms);
        co_await std::move(pause);
    }
    co_return check->answer;
}

// A pairing client that waits for its token.
rt::Task<void> waiting_client(mesh_vpn::pairing::client::PairingClientInputs inputs) {
    // The client never posts an event of its own, so a dialog that started it stays in Contacting
    // until the test resets the work.
    while (!inputs.cancellation.is_cancelled()) {
        auto pause = rt::system_clock()->sleep(5ms);
        co_await std::move(pause);
    }
}

// The hooks are replaced so that checks and clients run as real tasks on two runtime threads
// without contacting a host. Tasks report through the dialog's event queue, and the status follows
// only when the test drains that queue or calls the controller itself.
class PairingViews : public ::testing::Test {
protected:
    PairingViews() : dialog_(runtime_.handle(), [] {}) {
        // The hook holds its own shared pointer to the script. check_ is declared after dialog_,
        // but all members are ready when the constructor body runs.
        dialog_.connection_check = [check = check_](std::filesystem::path, std::string,
                                                    std::optional<config::SecretText> password,
                                                    rt::CancellationToken token) {
            return run_check(check, std::move(password), std::move(token));
        };
        dialog_.device_name = [] { return std::string("Rig laptop"); };
        dialog_.seed_relays = [] {
            return config::load_seed_relays_from("[[relay]]\naddress = \"127.0.0.1:7000\"\nname = \"r\"\n");
        };
        dialog_.run_client = [](mesh_vpn::pairing::client::PairingClientInputs inputs) {
            return waiting_client(std::move(inputs));
        };
        identity_ = folder_.path() / "device.key";
    }
    // The dialog as a started task of `generation` left it.
    void running(std::uint64_t generation) {
        // No task is started here. The generation says which events count, and the shared cell
        // says that work is still running. A test that calls this must store 0 in the cell itself
        // to play the end of the task, as no real task will do it.
        dialog_.tasks.generation = generation;
        dialog_.tasks.current_generation->store(generation);
    }
    void post(PairingUiEventKind kind, std::uint64_t generation) {
        EXPECT_TRUE(post_pairing_ui_event(dialog_.sender, {std::move(kind), generation}));
    }
    // A task ends on a runtime thread, so tests wait for the shared state to show it. This says
    // nothing about the status, which still needs a drain.
    bool idle_eventually() {
        return test_support::eventually([&] { return !pairing_task_running(dialog_); });
    }

    // The runtime is declared before the dialog because the dialog is built from its handle, and
    // for the same reason it is destroyed after the dialog.
    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "views-test")};
    DesktopPairing dialog_;
    std::shared_ptr<ScriptedCheck> check_ = std::make_shared<ScriptedCheck>();
    test_support::TempFolder folder_;
    std::filesystem::path identity_;
};

TEST_F(PairingViews, EachEventSetsItsStatusAndAnOlderGenerationChangesNothing) {
    const std::string host = test_support::host_identity();
    // The host that pairing is expected to reach. A Paired event naming another one has to end in
    // failure and not in Done.
    dialog_.pairing_host = host;
    using Check = events::ConnectionCheckResult;
    // Puts title and message into one string, so that a row can state both. Any status other than
    // Failed gives an empty string, which the successful rows expect.
    const auto titled = [](const PairingStatus& s) {
        const auto* failed = std::get_if<status::Failed>(&s);
        return failed ? failed->title + " | " + failed->message : std::string();
    };
    const std::string reason_11 =
        "Pairing failed | The secure pairing exchange could not be completed. Scan the new code shown on your home "
        "host.";
    const struct {
        const char* name;
        // The rows hold functions because each event is needed twice, once with the old generation
        // and once with the current one, and each call builds a fresh one.
        std::function<PairingUiEventKind()> event;
        // The position in the PairingStatus variant: 2 is Contacting, 3 Verifying, 4 Registering,
        // 5 Checking, 6 PasswordEntry, 7 Done and 8 Failed. Changing the order of the alternatives
        // means changing these numbers, here and in the table of ContinueSortsRealCodes.
        std::size_t status;
        std::string failure;
    } rows[] = {
        {"check accepted",
         [&] {
             return Check{host, config::SecretText("pw"), admission::HostAnswerAccepted{}};
         },
         7, ""},
        {"check wants the password",
         [&] {
             return Check{host, std::nullopt, admission::HostAnswerPasswordRequired{}};
         },
         6, ""},
        {"check wants pairing",
         [&] {
             return Check{host, std::nullopt, admission::HostAnswerPairingRequired{}};
         },
         8,
         "This home needs pairing | A host's public ID is not a device-pairing code. This home requires device "
         "pairing. On your home host, choose Add device, then paste or scan the pairing code shown there."},
        {"contacting", [] { return events::Contacting{}; }, 2, ""},
        {"compare codes", [] { return events::CompareCodes{comparison(1)}; }, 3, ""},
        {"registering", [] { return events::Registering{}; }, 4, ""},
        {"paired",
         [&] {
             return events::Paired{host, "Rig home"};
         },
         7, ""},
        {"paired with another host",
         [] {
             return events::Paired{test_support::identity_text_of_seed(9), {}};
         },
         8, reason_11},
        {"declined", [] { return events::Declined{}; }, 8,
         "Pairing declined | Pairing was cancelled. No device was added. Scan a new code from your home host to try "
         "again."},
        {"expired", [] { return events::CodeExpired{}; }, 8,
         "Pairing code no longer valid | Scan the new code shown on your home host."},
        {"failed 4", [] { return events::PairingFailed{4}; }, 8,
         "Pairing failed | This device already belongs to another Korvane host or account."},
        {"failed 9", [] { return events::PairingFailed{9}; }, 8,
         "Pairing failed | Your home host could not be reached. Check that it is running, then scan the new code "
         "shown on it."},
        // Reasons without a text of their own read as the secure exchange's.
        {"failed 1", [] { return events::PairingFailed{1}; }, 8, reason_11},
        {"failed 2", [] { return events::PairingFailed{2}; }, 8, reason_11},
        {"failed 200", [] { return events::PairingFailed{200}; }, 8, reason_11},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dialog_.status = status::Entry{};
        dialog_.tasks.generation = 5;
        // The dialog is at generation 5, so the event tagged 4 comes from work it has given up and
        // must leave Entry alone. The same event tagged 5 then takes effect.
        apply_pairing_event(dialog_, {row.event(), 4});
        EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status)) << "an older generation";
        apply_pairing_event(dialog_, {row.event(), 5});
        EXPECT_EQ(dialog_.status.index(), row.status);
        EXPECT_EQ(titled(dialog_.status), row.failure);
    }
    // The last row left Failed behind, and a result of the current generation still replaces it.
    // Done is not marked as paired here, because an accepted check only proves access, and the
    // password that worked is passed on for saving.
    apply_pairing_event(dialog_, {Check{host, config::SecretText("pw"), admission::HostAnswerAccepted{}}, 5});
    const auto& done = std::get<status::Done>(dialog_.status);
    EXPECT_FALSE(done.paired);
    EXPECT_EQ(done.host_identity, host);
    EXPECT_EQ(done.access_password, std::optional(config::SecretText("pw")));
}

TEST_F(PairingViews, TheSameComparisonKeepsTheTypedDigitsANewOneClearsThem) {
    running(3);
    apply_pairing_event(dialog_, {events::CompareCodes{comparison(1)}, 3});
    EXPECT_TRUE(dialog_.verification.focus_pending);
    // The members are the digits, the mismatch and the pending focus. Each is set to the opposite
    // of a cleared input, so a wrong reset would show.
    dialog_.verification = {"1234", true, false};
    auto later = comparison(1);
    // Only the remaining time differs, as in a repeated report for the same pair. The countdown
    // must move on without wiping what the user has typed so far.
    later.remaining = 200s;
    apply_pairing_event(dialog_, {events::CompareCodes{later}, 3});
    EXPECT_EQ(dialog_.verification.digits, "1234");
    EXPECT_EQ(std::get<status::Verifying>(dialog_.status).comparison.remaining, 200s);
    // The code is 12345678 in both of these as well, so equal digits do not make it the same
    // comparison: the pair id and the digest decide. Keeping the typed digits here would carry
    // them over to another pair.
    for (auto changed : {comparison(2), [] {
                             auto c = comparison(1);
                             c.digest = test_support::filled_key(7);
                             return c;
                         }()}) {
        dialog_.verification = {"1234", true, false};
        apply_pairing_event(dialog_, {events::CompareCodes{changed}, 3});
        EXPECT_EQ(dialog_.verification.digits, "");
        EXPECT_FALSE(dialog_.verification.mismatch);
        EXPECT_TRUE(dialog_.verification.focus_pending);
    }
}

TEST_F(PairingViews, SeventeenEventsIntoAFullQueueLeaveTheFinalOneAndVanishedWorkFails) {
    // The sink collects warnings, so the test can show that no event was reported as lost to a
    // full queue.
    platform::logging::TestSink sink("warn");
    running(6);
    dialog_.pairing_host = test_support::host_identity();
    dialog_.status = status::Contacting{};
    // Sixteen progress events fill the queue. The seventeenth is the outcome, and post() expects
    // it to be accepted too, since losing it would leave the dialog without an end.
    for (int i = 0; i < 16; ++i)
        post(events::Registering{}, 6);
    post(events::Paired{test_support::host_identity(), {}}, 6);
    EXPECT_EQ(sink.count(kSessionLogTarget, "desktop pairing UI event queue is full"), 0u);
    // The task ends after its last post.
    dialog_.tasks.current_generation->store(0);
    // The cell is already 0 at this point, so the drain must apply the queued events before it
    // asks whether the work has vanished. In the other order a successful pairing would be shown
    // as a failure.
    drain_pairing_events(dialog_);
    ASSERT_TRUE(std::holds_alternative<status::Done>(dialog_.status));
    EXPECT_EQ(std::get<status::Done>(dialog_.status).host_identity, test_support::host_identity());

    // Work that ended with nothing said: the dialog does not wait forever.
    for (PairingStatus waiting : {PairingStatus(status::Contacting{}), PairingStatus(status::Verifying{comparison(1)}),
                                  PairingStatus(status::Registering{}), PairingStatus(status::Checking{})}) {
        // The queue is empty now and the cell still reads 0, so each of these waiting statuses has
        // nothing left that could move it on.
        dialog_.status = waiting;
        drain_pairing_events(dialog_);
        ASSERT_TRUE(std::holds_alternative<status::Failed>(dialog_.status));
        EXPECT_EQ(std::get<status::Failed>(dialog_.status),
                  (status::Failed{"Pairing unavailable",
                                  "The pairing session ended. Scan the new code shown on your home host."}));
    }
    // While the task still runs the dialog waits.
    running(7);
    // The same status and the same empty queue as before, but the cell is 7: only the running task
    // makes the difference.
    dialog_.status = status::Contacting{};
    drain_pairing_events(dialog_);
    EXPECT_TRUE(std::holds_alternative<status::Contacting>(dialog_.status));
}

TEST_F(PairingViews, ContinueSortsRealCodes) {
    const std::string host = test_support::host_identity();
    const std::string pairing_code = *mesh_vpn::pairing::write_pairing_code(test_support::sample_invitation());
    const std::string rlha = connection_code(1, host);
    const std::string newer = connection_code(2, host);
    // Eight bytes are missing at the end. This must read as a damaged connection code, which the
    // user can copy again, and not as unknown text.
    const std::string damaged = connection_code(1, host, 8);
    const struct {
        const char* name;
        std::string text;
        std::size_t status;
        bool starts_task;
        std::string message;
    } rows[] = {
        {"pairing code", pairing_code, 2, true, ""},
        {"connection code", rlha, 6, false, ""},
        {"host identity", "  " + host + "\n", 5, true, ""},
        {"damaged connection code", damaged, 8, false,
         "This Korvane connection code is damaged. Copy or scan it again."},
        {"newer connection code", newer, 8, false, "This home connection code needs a newer app."},
        {"43 characters that are no identity", test_support::non_point_identity_text(), 8, false,
         "The home identity in this code is invalid."},
        {"3,073 bytes", std::string(3'073, 'A'), 8, false,
         "This code is too long for a Korvane pairing code or connection code."},
        {"text", "hello", 8, false, "This is not a Korvane pairing code or connection code."},
    };
    // Holds the check started by the host identity row, so that the task is certain to be still
    // running when the row looks at it. The pairing code's client waits for its token anyway.
    check_->hold = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dialog_.home_name = "Home";
        dialog_.code_text = row.text;
        // Left over from an earlier attempt. A connection code leads to the password entry, and
        // that field must start empty, so an old password is not sent to a different host.
        dialog_.access_password.assign("typed before");
        dialog_.status = status::Entry{};
        // Only a started task takes a new generation. The rows that end in an error or in the
        // password entry must leave it as it was.
        const std::uint64_t before = dialog_.tasks.generation;
        ASSERT_TRUE(continue_enabled(dialog_));
        continue_with_code(dialog_, identity_);
        EXPECT_EQ(dialog_.status.index(), row.status);
        EXPECT_EQ(pairing_task_running(dialog_), row.starts_task);
        EXPECT_EQ(dialog_.tasks.generation != before, row.starts_task);
        if (!row.message.empty()) {
            const auto& failed = std::get<status::Failed>(dialog_.status);
            EXPECT_EQ(failed.title, "Code not recognized");
            EXPECT_EQ(failed.message, row.message);
        }
        if (row.status == 6) {
            // The host comes out of the decoded connection code, and no error message stands
            // beside the field yet.
            EXPECT_EQ(std::get<status::PasswordEntry>(dialog_.status), (status::PasswordEntry{host, std::nullopt}));
            EXPECT_TRUE(dialog_.access_password.empty());
        }
        if (row.starts_task) {
            // While it runs nothing else starts.
            EXPECT_FALSE(continue_enabled(dialog_));
            // Cancels the token, which ends the waiting client or the held check. The wait that
            // follows is needed because the next row asserts that Continue is enabled, and it is
            // not while a task runs.
            reset_pairing_work(dialog_);
            ASSERT_TRUE(idle_eventually());
        }
    }
    // Only a name with more than white space lets Continue go on.
    dialog_.home_name = "   ";
    dialog_.code_text = pairing_code;
    // The code itself is valid here, so the name of three spaces is the only thing holding
    // Continue back.
    EXPECT_FALSE(continue_enabled(dialog_));
}

TEST_F(PairingViews, ThePasswordIsCheckedBeforeTheHomeIsAndTheCheckDecidesTheStatus) {
    const std::string host = test_support::host_identity();
    // 128 characters of two bytes and one of one byte make 257 bytes, one more than the limit of
    // 256. Counting characters instead would give 129 and let it pass.
    std::string two_byte_257;
    for (int i = 0; i < 128; ++i)
        two_byte_257 += "\xC3\xA9";
    two_byte_257 += 'p';
    const struct {
        std::string password;
        bool accepted;
    } rows[] = {
        // 129 characters, 257 bytes: the field takes it, the rule does not.
        {two_byte_257, false},
        {"with\ttab", false},
        {std::string(256, 'p'), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.password.size());
        dialog_.status = status::PasswordEntry{host, std::nullopt};
        dialog_.access_password.assign(row.password);
        // A copy for comparison: a refused password has to stay in the field, so the user can
        // correct it instead of typing it again.
        const std::string kept(dialog_.access_password.view());
        connect_with_password(dialog_, identity_, host);
        if (!row.accepted) {
            EXPECT_EQ(
                std::get<status::PasswordEntry>(dialog_.status),
                (status::PasswordEntry{host, "This access password is too long or contains control characters."}));
            EXPECT_EQ(dialog_.access_password.view(), kept);
            EXPECT_FALSE(pairing_task_running(dialog_));
            continue;
        }
        // The check is not held and may have finished already, yet the status is still Checking,
        // because its result waits in the queue until the drain below.
        EXPECT_TRUE(std::holds_alternative<status::Checking>(dialog_.status));
        // An accepted password leaves the field as soon as the check starts. It comes back only
        // inside Done, once the host has accepted it.
        EXPECT_TRUE(dialog_.access_password.empty());
        ASSERT_TRUE(idle_eventually());
        drain_pairing_events(dialog_);
        ASSERT_EQ(dialog_.status.index(), 7u) << std::get<status::Failed>(dialog_.status).message;
        const auto& done = std::get<status::Done>(dialog_.status);
        EXPECT_EQ(done.access_password, std::optional(config::SecretText(row.password)));
    }
    // 128 two-byte characters are 256 bytes; 129 are too many.
    std::string two_byte;
    for (int i = 0; i < 129; ++i)
        two_byte += "\xC3\xA9";
    dialog_.status = status::PasswordEntry{host, std::nullopt};
    dialog_.access_password.assign(two_byte);
    connect_with_password(dialog_, identity_, host);
    EXPECT_TRUE(std::holds_alternative<status::PasswordEntry>(dialog_.status));
    // Removes one whole character of two bytes, which leaves 128 characters and exactly 256 bytes,
    // the longest password allowed.
    dialog_.access_password.assign(two_byte.substr(2));
    connect_with_password(dialog_, identity_, host);
    EXPECT_TRUE(std::holds_alternative<status::Checking>(dialog_.status));
    ASSERT_TRUE(idle_eventually());

    // A host that wants its password again.
    check_->answer = admission::HostAnswerPasswordRequired{};
    dialog_.status = status::PasswordEntry{host, std::nullopt};
    dialog_.access_password.assign("secret");
    connect_with_password(dialog_, identity_, host);
    ASSERT_TRUE(idle_eventually());
    drain_pairing_events(dialog_);
    EXPECT_TRUE(std::holds_alternative<status::PasswordEntry>(dialog_.status));
}

TEST_F(PairingViews, VerifyComparesTheCodeAndHandsTheApprovalToTheSession) {
    running(9);
    dialog_.status = status::Verifying{comparison(4, "12345678")};
    // Only the last digit is wrong. The dialog stays in Verifying, so the user can correct the
    // code without starting the pairing again.
    dialog_.verification.digits = "12345670";
    verify_code(dialog_);
    EXPECT_TRUE(dialog_.verification.mismatch);
    EXPECT_TRUE(std::holds_alternative<status::Verifying>(dialog_.status));

    // The right code with the session gone.
    dialog_.verification = {"12345678", false, false};
    verify_code(dialog_);
    // The confirmation slot has no entry yet, so there is nobody to receive the approval. The
    // matching code must then end in failure and not in Registering, which would wait for an
    // answer that cannot come.
    EXPECT_EQ(std::get<status::Failed>(dialog_.status).title, "Pairing unavailable");

    // With the session's pair in the slot the approval goes out.
    auto [decisions, decided] = rt::mpsc::channel<mesh_vpn::pairing::client::PairingDecision>(8);
    {
        // The slot is shared with the session's task, hence the lock. It is released before
        // verify_code runs, which looks into the same slot.
        const std::lock_guard lock(dialog_.confirmation->mutex);
        dialog_.confirmation->entry = ConfirmationSlot::Entry{decisions, rt::CancellationToken()};
    }
    // The attempt before left Failed, so the comparison is put back. The eight digits typed for it
    // are still in the field.
    dialog_.status = status::Verifying{comparison(4, "12345678")};
    verify_code(dialog_);
    EXPECT_TRUE(std::holds_alternative<status::Registering>(dialog_.status));
    std::optional<mesh_vpn::pairing::client::PairingDecision> decision;
    // Polls the receiving end, so the test does not depend on the decision being there the moment
    // verify_code returns.
    ASSERT_TRUE(test_support::eventually([&] {
        auto got = decided.try_receive();
        if (got) decision = *got;
        return decision.has_value();
    }));
    // A decline of 0 is the approval. The pair id and the digest come from the comparison on
    // screen, so the approval holds for the pair whose code the user compared and no other.
    EXPECT_EQ(decision->decline, 0);
    EXPECT_EQ(decision->pair_id, test_support::filled_id(4));
    EXPECT_EQ(decision->digest, test_support::filled_key(4));

    // An expected code that is not 8 digits never matches.
    dialog_.status = status::Verifying{comparison(4, "1234")};
    // Eight digits are typed, so the field is complete and the refusal comes from the malformed
    // expected code.
    dialog_.verification = {"12345678", false, false};
    verify_code(dialog_);
    EXPECT_TRUE(dialog_.verification.mismatch);
}

// The camera and the image decoder as scripted hooks.
struct ScriptedCamera {
    std::mutex mutex;
    // Handed out one at a time from the front, one for each poll.
    std::vector<CameraScanUpdate> updates;
    // Cancelling does not change this. The test switches it off itself and so can look at the
    // dialog while a cancelled camera is still shutting down.
    bool running = true;
    bool cancelled = false;
};

TEST_F(PairingViews, TheCameraAndDroppedImagesFillTheCodeFieldAndStartNothing) {
    const std::string pairing_code = *mesh_vpn::pairing::write_pairing_code(test_support::sample_invitation());
    // No camera hook: no camera.
    dialog_.status = status::Entry{};
    start_camera_scan(dialog_);
    EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status));
    EXPECT_EQ(dialog_.scan_message, std::optional<std::string>(std::string(texts::kNoCamera)));

    // Shared, because the session's functions are kept by the dialog while the test goes on
    // changing the script.
    auto camera = std::make_shared<ScriptedCamera>();
    dialog_.scan_sources.start_camera = [camera](const rt::Handle&, std::function<void()>) {
        return CameraScanSession{
            .take_updates =
                [camera] {
                    const std::lock_guard lock(camera->mutex);
                    // An empty update means that nothing new has come since the last poll, and the
                    // scan goes on.
                    if (camera->updates.empty()) return CameraScanUpdate{};
                    auto update = std::move(camera->updates.front());
                    camera->updates.erase(camera->updates.begin());
                    return update;
                },
            .cancel =
                [camera] {
                    const std::lock_guard lock(camera->mutex);
                    camera->cancelled = true;
                },
            .running =
                [camera] {
                    const std::lock_guard lock(camera->mutex);
                    return camera->running;
                },
        };
    };
    const struct {
        std::string text;
        std::string_view message;
    } scans[] = {
        {pairing_code, texts::kPairingCodeScanned},
        {test_support::host_identity(), texts::kHostIdentityScanned},
        {connection_code(1, test_support::host_identity()), texts::kConnectionCodeScanned},
    };
    for (const auto& scan : scans) {
        start_camera_scan(dialog_);
        ASSERT_TRUE(std::holds_alternative<status::Scanning>(dialog_.status));
        // No task is running, but an open camera counts as work as well.
        EXPECT_FALSE(pairing_idle(dialog_));
        {
            const std::lock_guard lock(camera->mutex);
            // A preview of 4 by 2 pixels with one byte for each, then the decoded text. They are
            // separate updates, so the preview alone must not end the scan.
            camera->updates = {CameraScanUpdate{.preview = CameraPreviewImage{4, 2, std::vector<std::uint8_t>(8)}},
                               CameraScanUpdate{.scanned_text = scan.text}};
        }
        // No task runs during a scan, so this drain also shows that Scanning is not one of the
        // statuses that fail when work has vanished.
        drain_pairing_events(dialog_);
        std::vector<std::filesystem::path> none;
        widgets::WidgetRegistry registry;
        // Two polls: the preview, then the text.
        for (int i = 0; i < 2; ++i) {
            // This fixture has no ImGui context, so the dialog must not draw. A closed dialog
            // still polls its camera, and that is the part needed here.
            dialog_.open = false;
            (void)pairing_views(dialog_, {registry, theme::light_palette()}, identity_, none);
        }
        EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status));
        EXPECT_EQ(dialog_.code_text, scan.text);
        EXPECT_EQ(dialog_.scan_message, std::optional<std::string>(std::string(scan.message)));
        // A scan only fills the field and says what kind of code it found. The user still has to
        // press Continue.
        EXPECT_FALSE(pairing_task_running(dialog_));
        // The scanner lets the camera go; the next poll releases it.
        {
            const std::lock_guard lock(camera->mutex);
            // Until now the dialog has kept the session although the text had arrived, because the
            // camera may be let go only after it has stopped.
            camera->running = false;
        }
        (void)pairing_views(dialog_, {registry, theme::light_palette()}, identity_, none);
        EXPECT_FALSE(dialog_.camera.has_value());
        EXPECT_TRUE(pairing_idle(dialog_));
        // Switched on again for the next row, which starts a new session on the same script.
        camera->running = true;
    }

    // Cancel scan: back to the code entry at once, Continue waits for the
    // camera to stop.
    start_camera_scan(dialog_);
    dialog_.home_name = "Home";
    dialog_.code_text = pairing_code;
    cancel_camera_scan(dialog_);
    EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status));
    EXPECT_TRUE(camera->cancelled);
    // The name and the code are both in place, so only the running camera can be the reason.
    EXPECT_FALSE(continue_enabled(dialog_));
    camera->running = false;
    // No poll ran in between: continue_enabled asks the session itself whether the camera is still
    // running.
    EXPECT_TRUE(continue_enabled(dialog_));

    // Dropped images: decoded text fills the field, a decoder that ends
    // without a result fails, drops outside the code entry or during a
    // decode are left alone.
    std::vector<std::filesystem::path> decoding;
    std::optional<rt::mpsc::Sender<QrImageResult>> pending;
    // The hook only notes the path and keeps the sender, so the test decides when the decode ends
    // and with what. Nothing is read from disk.
    dialog_.scan_sources.decode_image = [&](const rt::Handle&, std::filesystem::path path,
                                            rt::mpsc::Sender<QrImageResult> result, std::function<void()>) {
        decoding.push_back(std::move(path));
        pending.emplace(std::move(result));
    };
    dialog_.status = status::Entry{};
    EXPECT_TRUE(take_dropped_image(dialog_, "/tmp/one.png"));
    // The first image is still being decoded, so the second is refused and not queued.
    EXPECT_FALSE(take_dropped_image(dialog_, "/tmp/two.png"));
    // There is no result yet, and the poll must leave the decode in place instead of taking the
    // empty channel for a failure.
    poll_image_decode(dialog_);
    EXPECT_TRUE(dialog_.image_decode.has_value());
    // The added letter keeps the text from being a plain pairing code. It arrives unchanged, as
    // decoded text is judged by Continue and not here.
    ASSERT_TRUE(pending->try_send(QrImageResult(pairing_code + "x")));
    poll_image_decode(dialog_);
    EXPECT_EQ(dialog_.code_text, pairing_code + "x");
    EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status));
    EXPECT_FALSE(dialog_.image_decode.has_value());

    EXPECT_TRUE(take_dropped_image(dialog_, "/tmp/three.png"));
    ASSERT_TRUE(pending->try_send(QrImageResult(std::unexpected(std::string("The image holds no QR code.")))));
    poll_image_decode(dialog_);
    EXPECT_EQ(std::get<status::Failed>(dialog_.status),
              (status::Failed{"QR image not recognized", "The image holds no QR code."}));
    // The dialog shows the failure now and not the code entry, so a drop is refused although no
    // decode is running.
    EXPECT_FALSE(take_dropped_image(dialog_, "/tmp/four.png"));

    dialog_.status = status::Entry{};
    EXPECT_TRUE(take_dropped_image(dialog_, "/tmp/five.png"));
    // Destroying the sender closes the channel without a result, as a decoder that stops halfway
    // would. The poll must tell this from a result that is only late.
    pending.reset();
    poll_image_decode(dialog_);
    EXPECT_EQ(std::get<status::Failed>(dialog_.status),
              (status::Failed{"QR image not recognized", "QR image decoding stopped unexpectedly"}));
    // The two refused images never reached the decoder.
    EXPECT_EQ(decoding, (std::vector<std::filesystem::path>{"/tmp/one.png", "/tmp/three.png", "/tmp/five.png"}));
}

class PairingViewsFrames : public PairingViews {
protected:
    PairingViewsFrames() {
        // Fonts need an ImGui context. imgui_ is a member, so it has been built by the time this
        // body runs.
        theme::install_fonts();
        ImGui::GetIO().KeyMap[ImGuiKey_Escape] = test_support::kEscapeKey;
    }
    std::optional<AddHomeResult> frames(int count = 3) {
        std::optional<AddHomeResult> result;
        for (int i = 0; i < count; ++i) {
            imgui_.frame([&] {
                registry_.begin_frame();
                std::vector<std::filesystem::path> dropped;
                auto got = pairing_views(dialog_, {registry_, theme::light_palette()}, identity_, dropped);
                // A result is returned in a single frame. Later frames return nothing and must not
                // overwrite it, so only one that holds a value is kept.
                if (got) result = std::move(got);
            });
        }
        return result;
    }
    std::optional<AddHomeResult> escape() {
        std::optional<AddHomeResult> result;
        imgui_.press(test_support::kEscapeKey, [&] {
            registry_.begin_frame();
            std::vector<std::filesystem::path> dropped;
            auto got = pairing_views(dialog_, {registry_, theme::light_palette()}, identity_, dropped);
            if (got) result = std::move(got);
        });
        return result;
    }
    // One frame's drawing, for the harness's clicks.
    std::function<void()> draw() {
        return [this] {
            registry_.begin_frame();
            std::vector<std::filesystem::path> dropped;
            (void)pairing_views(dialog_, {registry_, theme::light_palette()}, identity_, dropped);
        };
    }
    bool enabled(std::string_view label) {
        const auto node = registry_.find("button", label);
        // A missing button fails the test here. Without this, an expectation that a button is
        // disabled would pass when it is not drawn at all.
        EXPECT_TRUE(node) << label;
        return node && node->enabled;
    }

    test_support::HeadlessImGui imgui_{520, 720};
    widgets::WidgetRegistry registry_;
};

TEST_F(PairingViewsFrames, DismissalAddsTheHomeOnlyWhenDone) {
    // Not Done: closes, cancels the work, adds nothing.
    open_add_home(dialog_);
    dialog_.home_name = " Rig home ";
    running(2);
    // Copies of a token share their state, so this one shows whether dismissing the dialog
    // cancelled the task's token.
    rt::CancellationToken token;
    dialog_.tasks.token = token;
    dialog_.status = status::Contacting{};
    (void)frames();
    EXPECT_FALSE(escape().has_value());
    EXPECT_FALSE(dialog_.open);
    EXPECT_TRUE(token.is_cancelled());
    // The cancelled task still holds the cell: the dialog stays shut.
    open_add_home(dialog_);
    EXPECT_FALSE(dialog_.open);
    // Plays the end of the cancelled task. From here on the dialog may open again, and it starts
    // at the code entry instead of the Contacting it was closed in.
    dialog_.tasks.current_generation->store(0);

    open_add_home(dialog_);
    ASSERT_TRUE(dialog_.open);
    EXPECT_TRUE(std::holds_alternative<status::Entry>(dialog_.status));
    dialog_.home_name = " Rig home ";
    dialog_.status = status::Done{false, test_support::host_identity(), config::SecretText("pw")};
    (void)frames();
    const auto result = escape();
    ASSERT_TRUE(result.has_value());
    // The spaces around the name are removed on the way out, not while the user is typing.
    EXPECT_EQ(result->home_name, "Rig home");
    EXPECT_EQ(result->host_identity, test_support::host_identity());
    EXPECT_EQ(result->access_password, std::optional(config::SecretText("pw")));
    EXPECT_FALSE(dialog_.open);
}

TEST_F(PairingViewsFrames, TryAgainAndContinueWaitForARunningTaskOrCamera) {
    open_add_home(dialog_);
    dialog_.home_name = "Home";
    dialog_.code_text = test_support::host_identity();
    (void)frames();
    EXPECT_TRUE(enabled("Continue"));
    EXPECT_TRUE(enabled("Scan QR with camera"));
    // The status is still the code entry. Only the cell changes, as after a cancelled task that
    // has not ended yet.
    running(4);
    (void)frames();
    EXPECT_FALSE(enabled("Continue"));
    EXPECT_FALSE(enabled("Scan QR with camera"));

    dialog_.status = status::Failed{"Pairing failed", "x"};
    (void)frames();
    EXPECT_FALSE(enabled("Try again"));
    // Closing stays possible during the shutdown, so a task that is slow to end cannot trap the
    // user in the dialog.
    EXPECT_TRUE(enabled("Close"));
    EXPECT_TRUE(registry_.find("text", add_home::texts::kFinishingShutdown).has_value());
    dialog_.tasks.current_generation->store(0);
    // A camera that still runs holds them back too.
    bool camera_on = true;
    // A session set in place without the start hook. Its running function reads the local flag, so
    // the test can stop the camera between two frames.
    dialog_.camera = CameraScanSession{
        .take_updates = [] { return CameraScanUpdate{}; }, .cancel = [] {}, .running = [&] { return camera_on; }};
    (void)frames();
    EXPECT_FALSE(enabled("Try again"));
    camera_on = false;
    (void)frames();
    EXPECT_TRUE(enabled("Try again"));
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

TEST_F(PairingViewsFrames, TheNameAndCodeFieldsTakeTypedTextAndContinueStartsTheCheck) {
    // Without the hold the check could end at once, and a frame might then have moved the status
    // on from Checking before the test looks.
    check_->hold = true;
    open_add_home(dialog_);
    (void)frames();
    const auto type_into = [&](std::string_view field, const char* text) {
        const auto node = registry_.find("field", field);
        // ASSERT leaves only this lambda and not the test, so the checks on both fields' text
        // below are still needed to see whether the typing worked.
        ASSERT_TRUE(node) << field;
        // The click in the middle gives the field the focus. Characters queued in ImGui go to the
        // focused field in the next frame, so the click has to come first.
        imgui_.click(node->rect.x + node->rect.width / 2, node->rect.y + node->rect.height / 2, draw());
        ImGui::GetIO().AddInputCharactersUTF8(text);
        (void)frames();
    };
    type_into("home-name", "Rig home");
    type_into("home-code", test_support::host_identity().c_str());
    EXPECT_EQ(dialog_.home_name, "Rig home");
    EXPECT_EQ(dialog_.code_text, test_support::host_identity());
    const auto button = registry_.find("button", "Continue");
    ASSERT_TRUE(button && button->enabled);
    imgui_.click(button->rect.x + button->rect.width / 2, button->rect.y + button->rect.height / 2, draw());
    EXPECT_TRUE(std::holds_alternative<status::Checking>(dialog_.status));
    // The check is still held. Cancelling it and waiting for its end means that no task is left
    // running when the fixture is taken down.
    reset_pairing_work(dialog_);
    EXPECT_TRUE(idle_eventually());
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

TEST_F(PairingViewsFrames, EnterInTheCodeFieldComparesAsVerifyDoes) {
    constexpr int kEnterKey = 4;
    // The fixture maps only Escape, so Enter is mapped here, before the first frame that needs it.
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
    open_add_home(dialog_);
    // This has to follow open_add_home, which does not open the dialog while a task seems to be
    // running.
    running(3);
    apply_pairing_event(dialog_, {events::CompareCodes{comparison(5, "24681357")}, 3});
    (void)frames();
    EXPECT_TRUE(registry_.find("text", "Expires in 250 seconds").has_value());
    EXPECT_FALSE(enabled("Verify"));
    // Nothing is clicked first, because the new comparison has asked for the focus. The space is
    // filtered out, which leaves eight digits with the last one wrong.
    ImGui::GetIO().AddInputCharactersUTF8("2468 1350");
    (void)frames();
    EXPECT_EQ(dialog_.verification.digits, "24681350");
    // The button needs eight digits but does not tell whether they are right. That is left to the
    // comparison.
    EXPECT_TRUE(enabled("Verify"));
    imgui_.press(kEnterKey, draw());
    EXPECT_TRUE(dialog_.verification.mismatch);
    EXPECT_TRUE(std::holds_alternative<status::Verifying>(dialog_.status));
    // The right code by the button: the session is gone, so "Pairing
    // unavailable".
    dialog_.verification = {"24681357", false, false};
    (void)frames();
    const auto verify = registry_.find("button", "Verify");
    ASSERT_TRUE(verify);
    imgui_.click(verify->rect.x + verify->rect.width / 2, verify->rect.y + verify->rect.height / 2, draw());
    // No session has put an entry into the confirmation slot, so this failure can only come after
    // the code has matched. With wrong digits the status would still be Verifying.
    EXPECT_EQ(std::get<status::Failed>(dialog_.status).title, "Pairing unavailable");
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing
