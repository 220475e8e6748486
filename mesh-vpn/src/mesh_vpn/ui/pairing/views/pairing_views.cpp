/*
 * Runs the add-home dialog as a state machine: `status` picks the screen, and the screens' buttons
 * call functions that replace it. Pairing and connection checks run as tasks that post events
 * tagged with a generation; each frame drains those events and polls the camera, then, while the
 * dialog is open, polls the image decode and draws. A new check, pairing or scan starts only once
 * the previous task and camera have ended. The confirmation slot, guarded by its mutex, links the
 * waiting pairing task to the user's verification. Closing goes through a reset that cancels the
 * work.
 */
#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/service/home/probe/home_probe.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/ui/connections/modal_frame.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

namespace rt = platform::runtime;
namespace home_code = mesh_vpn::pairing::home_code;
namespace t = texts;
namespace panel_texts = add_home::texts;

namespace {

// Merges several lambdas into one visitor by inheriting their call operators. `std::visit` needs a
// match for each alternative, so a variant that gains one stops compiling here unless a generic
// lambda catches it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Cuts whitespace from both ends without copying, so the view must not outlive `text`. For two
// spaces, "Home" and one space, `first` is 2 and `last` is 5, giving length 5 - 2 + 1 = 4. Text of
// blanks alone gives an empty view and so counts as not filled in.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Starts the code entry over and asks for the focus on the next frame. It runs when the dialog
// opens, when a pairing session starts and when a different comparison arrives.
void reset_verification(VerificationInput& input) {
    input.digits.clear();
    input.mismatch = false;
    input.focus_pending = true;
}

// Waiting on a task, with nothing of its own to offer the user.
bool waits_on_work(const PairingStatus& status) {
    // `drain_pairing_events` uses this to spot a screen whose task is gone. Verifying belongs here
    // although the user types there, because the pairing task has to be alive behind it. Scanning
    // does not, since the camera session drives it and not the dialog's task.
    return std::holds_alternative<status::Contacting>(status) || std::holds_alternative<status::Verifying>(status) ||
           std::holds_alternative<status::Registering>(status) || std::holds_alternative<status::Checking>(status);
}

status::Failed failed(std::string_view title, std::string_view message) {
    return status::Failed{std::string(title), std::string(message)};
}

// Turns a finished check into the next screen: an accepted one gives Done, a request for a
// password gives the password screen with its message, and a notice gives Failed.
PairingStatus status_of_check(events::ConnectionCheckResult result) {
    // The refusal rule needs only whether a password was sent: the password
    // itself stays in its wiping holder.
    std::optional<std::string> sent;
    if (result.access_password) sent.emplace();
    auto outcome = admission::home_refusal_text(std::move(result.outcome), result.host_identity, std::move(sent));
    return std::visit(Overloaded{
                          [&](admission::HomeConnectOutcome::Continue& go) -> PairingStatus {
                              // `false` marks a home reached by a check, where the paired event
                              // passes `true`. Only the outcome was moved out of `result` above,
                              // so the password is still intact and can go on to the caller.
                              return status::Done{false, std::move(go.home), std::move(result.access_password)};
                          },
                          [](admission::HomeConnectOutcome::AskPassword& ask) -> PairingStatus {
                              return status::PasswordEntry{std::move(ask.home), std::move(ask.message)};
                          },
                          [](admission::HomeConnectOutcome::Notice& notice) -> PairingStatus {
                              return status::Failed{std::move(notice.title), std::move(notice.body)};
                          },
                      },
                      outcome.kind);
}

// A connection check as the dialog's task: its result, then the cell.
rt::Task<void> connection_check_task(ConnectionCheck check, std::filesystem::path identity_path,
                                     std::string host_identity, std::optional<config::SecretText> password,
                                     PairingUiSender events, std::function<void()> repaint, tasks::UiTaskTicket ticket,
                                     tasks::GenerationCell cell) {
    // Copied before `password` moves into the check, because the result must carry the password
    // that was tried. `host_identity` is passed on without a move for the same reason.
    std::optional<config::SecretText> sent = password;
    auto checking = check(std::move(identity_path), host_identity, std::move(password), ticket.token);
    admission::HomeConnectFailure outcome = co_await std::move(checking);
    // A cancelled check posts no answer, so a dialog that was closed meanwhile hears nothing from
    // it. It still finishes its generation below; otherwise the dialog would go on counting as
    // busy.
    if (!ticket.token.is_cancelled()) {
        (void)post_pairing_ui_event(
            events, {events::ConnectionCheckResult{std::move(host_identity), std::move(sent), std::move(outcome)},
                     ticket.generation});
    }
    (void)tasks::finish_ui_task(cell, ticket.generation);
    // Follows the finishing of the generation, so the frame it asks for can already see the dialog
    // idle and enable its buttons.
    if (repaint) repaint();
}

// Expects an idle dialog; Continue and Connect both test that before they get here.
void spawn_connection_check(DesktopPairing& pairing, const std::filesystem::path& identity_path,
                            std::string host_identity, std::optional<config::SecretText> password) {
    pairing.status = status::Checking{};
    // The ticket's generation becomes the current one, so events that an earlier task left in the
    // queue no longer match and are dropped. Its token is the one a reset cancels.
    tasks::UiTaskTicket ticket = tasks::next_ui_task_generation(pairing.tasks);
    (void)pairing.runtime.spawn(connection_check_task(pairing.connection_check, identity_path, std::move(host_identity),
                                                      std::move(password), pairing.sender, pairing.repaint,
                                                      std::move(ticket), pairing.tasks.current_generation));
}

// Expects an idle dialog, like the connection check, and clears digits typed for an earlier
// session before the new one can ask for a code.
void spawn_pairing_session(DesktopPairing& pairing, const std::filesystem::path& identity_path,
                           mesh_vpn::pairing::PairingInvitation invitation) {
    reset_verification(pairing.verification);
    // Kept here because the invitation moves into the task below. The paired event is compared
    // with it later, so an identity other than the invited one is not added.
    pairing.pairing_host = invitation.host_identity;
    pairing.status = status::Contacting{};
    tasks::UiTaskTicket ticket = tasks::next_ui_task_generation(pairing.tasks);
    // The dialog object itself is not among these inputs: the task reaches it through the event
    // queue, the confirmation slot and the generation cell.
    DesktopPairingInputs inputs{
        .events = pairing.sender,
        .identity_path = identity_path,
        .invitation = std::move(invitation),
        .token = ticket.token,
        .confirmation = pairing.confirmation,
        .repaint = pairing.repaint,
        .active_task = pairing.tasks.current_generation,
        .generation = ticket.generation,
        .device_name = pairing.device_name,
        .seed_relays = pairing.seed_relays,
        .run_client = pairing.run_client,
    };
    (void)pairing.runtime.spawn(desktop_pairing_task(std::move(inputs)));
}

}  // namespace

// Gives the sentence shown for a failure code. A code without its own case, such as 1, 2 or 11,
// falls to the general message about the exchange.
std::string_view pairing_failure_message(std::uint8_t reason) {
    switch (reason) {
        case 0: return "The Home host could not finish enrolling this device.";
        case 3: return "The Home host is not linked to a Korvane account.";
        case 4: return "This device already belongs to another Korvane host or account.";
        case 5: return "Korvane could not confirm the device registration in time.";
        case 6: return "Korvane rejected the device registration.";
        case 7: return "This is not a Korvane pairing code. Scan the code shown on your home host.";
        case 8: return "The Home refused this pairing request.";
        case 9:
            return "Your home host could not be reached. Check that it is running, then scan the new code shown on "
                   "it.";
        case 10:
            return "Korvane is blocking this computer, so pairing can't reach your home host. This happens after the "
                   "computer was removed from a home.";
        default:
            return "The secure pairing exchange could not be completed. Scan the new code shown on your home host.";
    }
}

// Builds the check that asks the host itself. Failing to load the relay seeds ends it before the
// host is probed, and both that error and a probe error come back as ordinary `HomeConnectFailure`
// values, so the task handles one kind of result.
ConnectionCheck home_probe_connection_check() {
    return [](std::filesystem::path identity_path, std::string host_identity,
              std::optional<config::SecretText> password,
              rt::CancellationToken token) -> rt::Task<admission::HomeConnectFailure> {
        auto seeds = config::load_seed_relays();
        if (!seeds) co_return admission::HomeConnectFailure(std::move(seeds.error()));
        auto probing = service::home::probe::probe_home_host(std::move(identity_path), std::move(host_identity),
                                                             std::move(password), std::move(*seeds), std::move(token));
        auto probed = co_await std::move(probing);
        if (!probed) co_return admission::HomeConnectFailure(std::move(probed.error()));
        using Kind = service::home::probe::HomeProbeOutcome::Kind;
        switch (probed->kind) {
            case Kind::Admitted: co_return admission::HostAnswerAccepted{};
            case Kind::PasswordRequired: co_return admission::HostAnswerPasswordRequired{};
            case Kind::PairingRequired: co_return admission::HostAnswerPairingRequired{};
        }
        // Reached only if `kind` holds a value outside the three cases. Such an answer counts as
        // pairing required, so it does not admit the device.
        co_return admission::HostAnswerPairingRequired{};
    };
}

DesktopPairing::DesktopPairing(rt::Handle runtime_handle, std::function<void()> repaint_hook)
    : DesktopPairing(std::move(runtime_handle), std::move(repaint_hook), pairing_ui_queue()) {}

// Takes both ends of the queue as one pair, so that `events` and `sender` are sure to come from
// the same `pairing_ui_queue` call. The dialog keeps the sender in order to hand it to each task
// it starts.
DesktopPairing::DesktopPairing(rt::Handle runtime_handle, std::function<void()> repaint_hook,
                               std::pair<PairingUiSender, PairingUiReceiver> queue)
    : runtime(std::move(runtime_handle)),
      events(std::move(queue.second)),
      sender(std::move(queue.first)),
      repaint(std::move(repaint_hook)) {}

// Cancelling is only a request. A cancelled connection check still counts as running until it
// finishes its generation, which is its last step before the repaint.
bool pairing_task_running(const DesktopPairing& pairing) {
    return tasks::view_task_running(pairing.tasks);
}

// Calling an empty `std::function` throws, so the hook is tested first. A session without it
// counts as stopped, and `poll_camera` then lets go of it.
bool camera_running(const DesktopPairing& pairing) {
    return pairing.camera && pairing.camera->running && pairing.camera->running();
}

namespace {

// The preview and its texture go together.
void drop_preview(DesktopPairing& pairing) {
    // Read before the reset, so that the texture is released only if there was a preview. A second
    // call in a row releases nothing.
    const bool shown = pairing.preview.has_value();
    pairing.preview.reset();
    pairing.preview_changed = false;
    if (shown && pairing.scan_sources.release_preview_texture) pairing.scan_sources.release_preview_texture();
}

}  // namespace

// The gate for starting a check, a pairing or a scan. The camera counts as well as the task,
// because a scan that was told to stop may still be running.
bool pairing_idle(const DesktopPairing& pairing) {
    return !pairing_task_running(pairing) && !camera_running(pairing);
}

// Cancels the work without waiting for it, and leaves `status`, the text fields and `open` to the
// caller. `camera` stays set on purpose: `camera_running` must go on reporting the scan until
// `poll_camera` sees that it has stopped.
void reset_pairing_work(DesktopPairing& pairing) {
    if (pairing.camera && pairing.camera->cancel) pairing.camera->cancel();
    drop_preview(pairing);
    // Taken out while it is tested, so a token is cancelled once and a repeated reset finds none.
    if (auto token = std::exchange(pairing.tasks.token, std::nullopt)) token->cancel();
    std::optional<ConfirmationSlot::Entry> entry;
    {
        const std::lock_guard lock(pairing.confirmation->mutex);
        // Only the exchange happens under the lock; the token is cancelled after it is released,
        // so nothing that the cancelling sets off has to wait for this mutex. With the slot empty,
        // a later verification finds no session to approve.
        entry = std::exchange(pairing.confirmation->entry, std::nullopt);
    }
    if (entry) entry->client_token.cancel();
}

// Does nothing while earlier work is still shutting down, so old and new work do not run side by
// side. Otherwise the dialog starts empty, with no name, code or password left from the last time.
void open_add_home(DesktopPairing& pairing) {
    if (!pairing_idle(pairing)) return;
    reset_pairing_work(pairing);
    pairing.open = true;
    pairing.home_name.clear();
    pairing.code_text.clear();
    pairing.access_password.clear();
    reset_verification(pairing.verification);
    // Dropping the receiver abandons a decode that is still running from the previous opening, so
    // its text can't land in this one.
    pairing.image_decode.reset();
    pairing.scan_message.reset();
    pairing.status = status::Entry{};
}

// Closes the dialog in any state, but gives a result only from Done. The window's own close
// request ends here too, so closing the Done screen adds the home just as its button does.
std::optional<AddHomeResult> take_add_home_result(DesktopPairing& pairing) {
    std::optional<AddHomeResult> result;
    if (const auto* done = std::get_if<status::Done>(&pairing.status)) {
        result = AddHomeResult{std::string(trimmed(pairing.home_name)), done->host_identity, done->access_password};
    }
    reset_pairing_work(pairing);
    pairing.open = false;
    return result;
}

void apply_pairing_event(DesktopPairing& pairing, PairingUiEvent event) {
    // Drops events of other generations: with the dialog at generation 5, a late event tagged 4
    // changes nothing. Without this test an old task's failure could replace the screen of a new
    // session.
    if (event.generation != pairing.tasks.generation) return;
    std::visit(Overloaded{
                   [&](events::ConnectionCheckResult& result) { pairing.status = status_of_check(std::move(result)); },
                   [&](events::Contacting&) { pairing.status = status::Contacting{}; },
                   [&](events::CompareCodes& compare) {
                       const auto* verifying = std::get_if<status::Verifying>(&pairing.status);
                       // If the same comparison arrives again, the digits typed so far stay and
                       // only the stored comparison is replaced. Another pair id or digest, or a
                       // status other than Verifying, starts the entry over, since the digits
                       // would belong to a different code.
                       const bool same = verifying && verifying->comparison.pair_id == compare.comparison.pair_id &&
                                         verifying->comparison.digest == compare.comparison.digest;
                       if (!same) reset_verification(pairing.verification);
                       pairing.status = status::Verifying{std::move(compare.comparison)};
                   },
                   [&](events::Registering&) { pairing.status = status::Registering{}; },
                   [&](events::Paired& paired) {
                       // Only the Home the pairing code named is added.
                       if (paired.host_identity != pairing.pairing_host) {
                           pairing.status = failed(t::kPairingFailed, pairing_failure_message(kSecureExchangeFailed));
                           return;
                       }
                       // `true` marks a home added by pairing. No access password was used on this
                       // path, so none is handed on.
                       pairing.status = status::Done{true, std::move(paired.host_identity), std::nullopt};
                   },
                   [&](events::Declined&) { pairing.status = failed(t::kDeclinedTitle, t::kDeclinedMessage); },
                   [&](events::CodeExpired&) { pairing.status = failed(t::kExpiredTitle, t::kExpiredMessage); },
                   [&](events::PairingFailed& failure) {
                       pairing.status = failed(t::kPairingFailed, pairing_failure_message(failure.reason));
                   },
               },
               event.kind);
}

void drain_pairing_events(DesktopPairing& pairing) {
    // Read first: a task posts its last event before it clears the cell.
    const bool idle_before = !pairing_task_running(pairing);
    // Events are applied in the order they arrive, so after several in one frame the last one that
    // is not dropped decides the screen.
    while (auto event = pairing.events.try_next())
        apply_pairing_event(pairing, std::move(*event));
    // If the task had already ended at the reading above, everything it posted has now been
    // applied, and a status that still waits would wait for ever. If it ended between the reading
    // and the drain, `idle_before` is false and the next frame decides, so its last event is not
    // mistaken for a lost session.
    if (idle_before && waits_on_work(pairing.status)) pairing.status = failed(t::kPairingUnavailable, t::kSessionEnded);
}

// A name or code made of blanks alone does not count as filled in.
bool continue_enabled(const DesktopPairing& pairing) {
    return pairing_idle(pairing) && !trimmed(pairing.home_name).empty() && !trimmed(pairing.code_text).empty();
}

void continue_with_code(DesktopPairing& pairing, const std::filesystem::path& identity_path) {
    // Tested here as well as at the button, so the rule for starting work holds for any caller.
    if (!continue_enabled(pairing)) return;
    auto parsed = home_code::parse_home_code(pairing.code_text);
    if (!parsed) {
        pairing.status = failed(panel_texts::kCodeNotRecognized, home_code::connection_code_error_text(parsed.error()));
        return;
    }
    // The kind of code picks the path. An invitation starts a pairing session, a connection code
    // asks for the password before any contact, and a bare host identity is checked at once
    // without a password. That check can still lead to the password screen if the host asks for
    // one.
    std::visit(Overloaded{
                   [&](home_code::HomeCodeInput::PairingCode& code) {
                       spawn_pairing_session(pairing, identity_path, std::move(code.invitation));
                   },
                   [&](home_code::HomeCodeInput::ConnectionCode& code) {
                       // Text left in the field may have been meant for another host, so the
                       // password screen starts empty.
                       pairing.access_password.clear();
                       pairing.status = status::PasswordEntry{std::move(code.host_identity), std::nullopt};
                   },
                   [&](home_code::HomeCodeInput::HostIdentity& identity) {
                       spawn_connection_check(pairing, identity_path, std::move(identity.identity), std::nullopt);
                   },
               },
               parsed->value);
}

// The password is not trimmed, unlike the name and the code: a single space enables the button,
// and the validity rule in `connect_with_password` decides about it.
bool connect_enabled(const DesktopPairing& pairing) {
    return pairing_idle(pairing) && !pairing.access_password.view().empty();
}

void connect_with_password(DesktopPairing& pairing, const std::filesystem::path& identity_path,
                           const std::string& host_identity) {
    if (!connect_enabled(pairing)) return;
    // A holder of its own, so that the field can be cleared below while this text moves on to the
    // check.
    config::SecretText checked(pairing.access_password.view());
    // A password that breaks the rule is refused before the host is contacted. The screen comes
    // back for the same host with the reason, and the user can correct what was typed.
    if (!storage::is_valid_home_access_password(checked.view())) {
        // `checked` zeroes itself; the field keeps its text.
        pairing.status = status::PasswordEntry{host_identity, std::string(t::kPasswordRefused)};
        return;
    }
    // Cleared once the password has passed the rule and is on its way. If the host then asks
    // again, the user types it anew.
    pairing.access_password.clear();
    spawn_connection_check(pairing, identity_path, host_identity, std::move(checked));
}

// Compares the typed digits with the code the session expects, and on a match starts a second task
// that passes the approval to the waiting pairing task. Without 8 digits or outside Verifying it
// does nothing.
void verify_code(DesktopPairing& pairing) {
    const auto* verifying = std::get_if<status::Verifying>(&pairing.status);
    if (verifying == nullptr || pairing.verification.digits.size() != kCodeDigits) return;
    const auto& comparison = verifying->comparison;
    if (comparison.code.size() != kCodeDigits) {
        pairing.verification.mismatch = true;
        return;
    }
    // A mismatch only sets the flag. The status stays Verifying and the session goes on, so the
    // user can correct the digits and try again.
    if (comparison.code != pairing.verification.digits) {
        pairing.verification.mismatch = true;
        return;
    }
    std::optional<ConfirmationSlot::Entry> entry;
    {
        const std::lock_guard lock(pairing.confirmation->mutex);
        // Copied, not taken out: the entry stays in the slot so that a reset during the approval
        // can still find its client token and cancel it.
        entry = pairing.confirmation->entry;
    }
    // An empty slot means that no pairing task is waiting for a decision, so there is nothing to
    // approve even though the digits match.
    if (!entry) {
        pairing.status = failed(t::kPairingUnavailable, t::kSessionEnded);
        return;
    }
    // Uses the current generation and takes no new ticket. A new one would make the pairing task's
    // own events stale, and the Paired event that ends the session would be dropped. The pair id
    // and digest tie the approval to the comparison that the user confirmed.
    PairingApprovalInputs inputs{
        .events = pairing.sender,
        .decisions = std::move(entry->decisions),
        .client_token = std::move(entry->client_token),
        .repaint = pairing.repaint,
        .generation = pairing.tasks.generation,
        .pair_id = comparison.pair_id,
        .digest = comparison.digest,
    };
    (void)pairing.runtime.spawn(desktop_pairing_approval_task(std::move(inputs)));
    // Must come last: `comparison` refers into the old status, which this assignment destroys, and
    // the inputs above read from it.
    pairing.status = status::Registering{};
}

// Starts a scan from an idle dialog. Without a camera hook the status stays as it is and only the
// message line tells the user.
void start_camera_scan(DesktopPairing& pairing) {
    if (!pairing_idle(pairing)) return;
    drop_preview(pairing);
    pairing.scan_message.reset();
    // An idle dialog can still hold a session whose scan has stopped, so it is let go before a new
    // one starts.
    pairing.camera.reset();
    if (!pairing.scan_sources.start_camera) {
        pairing.scan_message = std::string(t::kNoCamera);
        return;
    }
    pairing.camera = pairing.scan_sources.start_camera(pairing.runtime, pairing.repaint);
    pairing.status = status::Scanning{};
}

// Returns to the entry screen at once but only asks the scan to stop. `camera` is kept, so the
// camera button stays disabled until the scan has really ended and `poll_camera` drops it.
void cancel_camera_scan(DesktopPairing& pairing) {
    if (pairing.camera && pairing.camera->cancel) pairing.camera->cancel();
    drop_preview(pairing);
    pairing.status = status::Entry{};
}

// Fills in the code field and nothing more: the user still has to press Continue, where the text
// is parsed again. The parse here only chooses the message. Text that is not a known code is
// placed too, with the parser's error beside it.
void place_scanned_text(DesktopPairing& pairing, std::string text) {
    const auto parsed = home_code::parse_home_code(text);
    if (parsed) {
        pairing.scan_message = std::string(
            std::visit(Overloaded{
                           [](const home_code::HomeCodeInput::PairingCode&) { return t::kPairingCodeScanned; },
                           [](const home_code::HomeCodeInput::HostIdentity&) { return t::kHostIdentityScanned; },
                           [](const home_code::HomeCodeInput::ConnectionCode&) { return t::kConnectionCodeScanned; },
                       },
                       parsed->value));
    } else {
        pairing.scan_message = std::string(home_code::connection_code_error_text(parsed.error()));
    }
    pairing.code_text = std::move(text);
    pairing.status = status::Entry{};
}

// Accepts an image on the entry screen alone and one at a time, until `poll_image_decode` clears
// the receiver. False means that the path was not used.
bool take_dropped_image(DesktopPairing& pairing, const std::filesystem::path& path) {
    if (!std::holds_alternative<status::Entry>(pairing.status) || pairing.image_decode) return false;
    if (!pairing.scan_sources.decode_image) return false;
    // Room for one result is enough, as one decode sends one, and the sender's `try_send` then
    // does not fail for lack of space.
    auto [result_sender, result_receiver] = rt::mpsc::channel<QrImageResult>(1);
    pairing.image_decode.emplace(std::move(result_receiver));
    pairing.scan_sources.decode_image(pairing.runtime, path, std::move(result_sender), pairing.repaint);
    return true;
}

void poll_image_decode(DesktopPairing& pairing) {
    if (!pairing.image_decode) return;
    auto taken = pairing.image_decode->try_receive();
    if (!taken) {
        // Empty means that the decode is still running, so the receiver stays for the next frame.
        // Any other error means that the sender went away without a result, and the user is told
        // that decoding stopped.
        if (taken.error() == rt::TryRecvError::empty) return;
        pairing.status = failed(t::kImageNotRecognized, t::kDecodingStopped);
    } else if (*taken) {
        // `taken` is an expected around an expected: the outer error comes from the channel, the
        // inner one from the decoder. The decoded text goes into the field unparsed, and Continue
        // judges it later.
        pairing.code_text = std::move(**taken);
    } else {
        pairing.status = failed(t::kImageNotRecognized, taken->error());
    }
    // Reached on success and on both failures, which makes room for the next dropped image.
    pairing.image_decode.reset();
}

namespace {

// Runs while the dialog is closed too, so that a cancelled scan is let go as soon as it stops.
void poll_camera(DesktopPairing& pairing) {
    if (!pairing.camera) return;
    if (pairing.camera->take_updates) {
        // Taken before the running test below. A scan may leave its text and stop between two
        // frames, and dropping the session first would lose that text.
        CameraScanUpdate update = pairing.camera->take_updates();
        if (update.preview) {
            pairing.preview = std::move(update.preview);
            pairing.preview_changed = true;
        }
        // A scanned text wins over an error in the same update. Either one leads back to the entry
        // screen, the error as the message line there.
        if (update.scanned_text) {
            place_scanned_text(pairing, std::move(*update.scanned_text));
        } else if (update.error) {
            pairing.scan_message = std::move(update.error);
            pairing.status = status::Entry{};
        }
    }
    if (!camera_running(pairing)) {
        pairing.camera.reset();
        drop_preview(pairing);
    }
}

// The text's end is passed explicitly because a string view need not end in a zero byte. A wrap
// position of 0 wraps at the window's edge. The record must directly follow the text, as it
// describes the last item drawn.
void muted_line(const PairingViewContext& context, std::string_view text, theme::Color32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(colour));
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    context.widgets.record_last_item("text", text);
}

void header(const PairingViewContext& context, std::string_view title, std::string_view body) {
    widgets::section_heading(context.widgets, title, body, context.palette.text, context.palette.text_muted);
    ImGui::Dummy(ImVec2(0, 12));
}

void field_label(const PairingViewContext& context, std::string_view text) {
    ImGui::PushFont(theme::font_or_current(theme::fonts().label));
    muted_line(context, text, context.palette.text_muted);
    ImGui::PopFont();
}

// A button that is drawn disabled (and ignores clicks) unless `enabled`.
bool button(const PairingViewContext& context, std::string_view label, bool primary, bool enabled = true) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = widgets::action_button(
        context.widgets, label,
        primary ? widgets::primary_button(context.palette) : widgets::secondary_button(context.palette));
    ImGui::EndDisabled();
    return clicked && enabled;
}

void same_line() {
    ImGui::SameLine(0, 10);
}

void progress_line(const PairingViewContext& context, std::string_view text) {
    ImGui::Dummy(ImVec2(0, 18));
    widgets::spinner_line(context.widgets, context.palette, text, context.reduce_motion);
    ImGui::Dummy(ImVec2(0, 18));
}

// Cancel: the work stops and the dialog closes.
void cancel_row(DesktopPairing& pairing, const PairingViewContext& context) {
    if (button(context, t::kCancel, false)) {
        reset_pairing_work(pairing);
        pairing.open = false;
    }
}

void draw_entry(DesktopPairing& pairing, const PairingViewContext& context,
                const std::filesystem::path& identity_path) {
    header(context, panel_texts::kEntryTitle, panel_texts::kEntryBody);
    field_label(context, panel_texts::kNameLabel);
    (void)widgets::text_field(context.widgets, "home-name", context.palette, panel_texts::kNameHint, pairing.home_name,
                              add_home::kHomeNameCharacters, 1);
    ImGui::Dummy(ImVec2(0, 6));
    field_label(context, panel_texts::kCodeLabel);
    (void)widgets::text_field(context.widgets, "home-code", context.palette, panel_texts::kCodeHint, pairing.code_text,
                              add_home::kCodeCharacters, 3);
    ImGui::Dummy(ImVec2(0, 6));
    // The camera needs only an idle dialog, while Continue below also needs a name and a code.
    if (button(context, panel_texts::kCameraButton, false, pairing_idle(pairing))) start_camera_scan(pairing);
    // Appears after a cancelled scan that has not stopped yet, and tells the user why the camera
    // and Continue buttons are disabled.
    if (camera_running(pairing)) muted_line(context, panel_texts::kReleasingCamera, context.palette.text_muted);
    if (pairing.scan_message) muted_line(context, *pairing.scan_message, context.palette.text_muted);
    ImGui::Dummy(ImVec2(0, 12));
    if (button(context, t::kContinue, true, continue_enabled(pairing))) continue_with_code(pairing, identity_path);
    same_line();
    if (button(context, t::kCancel, false)) {
        reset_pairing_work(pairing);
        pairing.open = false;
    }
}

void draw_password(DesktopPairing& pairing, const PairingViewContext& context,
                   const std::filesystem::path& identity_path, const status::PasswordEntry& entry) {
    header(context, panel_texts::kPasswordTitle, panel_texts::kPasswordBody);
    (void)widgets::password_field(context.widgets, panel_texts::kPasswordLabel, context.palette, "",
                                  context.palette.text_muted, pairing.access_password);
    if (entry.second_text) {
        muted_line(context, *entry.second_text, context.palette.danger);
    }
    ImGui::Dummy(ImVec2(0, 12));
    const std::string host = entry.host_identity;
    if (button(context, t::kConnect, true, connect_enabled(pairing)))
        connect_with_password(pairing, identity_path, host);
    same_line();
    cancel_row(pairing, context);
}

void draw_verifying(DesktopPairing& pairing, const PairingViewContext& context, const status::Verifying& verifying) {
    header(context, panel_texts::kVerifyingTitle, panel_texts::kVerifyingBody);
    // The code view reports Enter and leaves the comparison to this function, which treats it like
    // a click on Verify.
    const bool submit = draw_verification_code_view(pairing.verification, context.widgets, context.palette);
    ImGui::Dummy(ImVec2(0, 6));
    // The cast drops fractions: 59.9 seconds left shows as 59. The value is the one stored with
    // the last comparison event, not a clock read here.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(verifying.comparison.remaining).count();
    muted_line(context, fmt::format("Expires in {} seconds", seconds), context.palette.text_muted);
    ImGui::Dummy(ImVec2(0, 12));
    const bool full = pairing.verification.digits.size() == kCodeDigits;
    const bool clicked = button(context, t::kVerify, true, full);
    same_line();
    const bool cancelled = button(context, t::kCancel, false);
    // Both buttons are drawn before either acts, so a Cancel in the same frame as Enter wins and
    // nothing is approved.
    if ((clicked || (submit && full)) && !cancelled) {
        verify_code(pairing);
    } else if (cancelled) {
        reset_pairing_work(pairing);
        pairing.open = false;
    }
}

void draw_content(DesktopPairing& pairing, const PairingViewContext& context,
                  const std::filesystem::path& identity_path, std::optional<AddHomeResult>& result) {
    const add_home::StageTexts words = add_home::add_home_stage_texts(pairing.status);
    // A copy: the screens may replace the status they draw.
    const PairingStatus shown = pairing.status;
    // The visit runs on the copy, so a button handler that assigns `pairing.status` does not
    // destroy the object whose lambda is still drawing. The last, generic lambda takes the
    // alternatives not named before it.
    std::visit(Overloaded{
                   [&](const status::Entry&) { draw_entry(pairing, context, identity_path); },
                   [&](const status::Scanning&) {
                       header(context, words.title, words.body);
                       if (!pairing.preview) {
                           widgets::spinner_line(context.widgets, context.palette, "", context.reduce_motion);
                       } else {
                           // The preview's place: fitted to the width, at most
                           // 240 high.
                           const float available = ImGui::GetContentRegionAvail().x;
                           // Height over width; the fixed 0.75 avoids a division by zero when the
                           // preview has no width.
                           const float aspect = pairing.preview->width == 0
                                                    ? 0.75F
                                                    : static_cast<float>(pairing.preview->height) /
                                                          static_cast<float>(pairing.preview->width);
                           // Caps the height, then derives the width from it to keep the
                           // proportions. A 640 by 480 preview has aspect 0.75: with 400 available
                           // the height is min(240, 300) = 240 and the width 320, and with 280
                           // available it is 210 by 280. A preview of height 0 has aspect 0 and
                           // takes the full width, again without a division by zero.
                           const float height = std::min(240.0F, available * aspect);
                           const float width = aspect > 0 ? height / aspect : available;
                           if (pairing.scan_sources.preview_texture) {
                               // The exchange clears the flag as it passes it on, so the hook gets
                               // `true` once for a new picture and `false` on frames that repeat
                               // it.
                               ImGui::Image(pairing.scan_sources.preview_texture(
                                                *pairing.preview, std::exchange(pairing.preview_changed, false)),
                                            ImVec2(width, height));
                           } else {
                               ImGui::Dummy(ImVec2(width, height));
                           }
                           context.widgets.record_last_item(
                               "preview", "Camera preview", true,
                               fmt::format("{}x{}", pairing.preview->width, pairing.preview->height));
                       }
                       ImGui::Dummy(ImVec2(0, 8));
                       muted_line(context, words.line, context.palette.text_muted);
                       ImGui::Dummy(ImVec2(0, 12));
                       if (button(context, t::kCancelScan, false)) cancel_camera_scan(pairing);
                   },
                   [&](const status::Verifying& verifying) { draw_verifying(pairing, context, verifying); },
                   [&](const status::PasswordEntry& entry) { draw_password(pairing, context, identity_path, entry); },
                   [&](const status::Done&) {
                       header(context, words.title, words.body);
                       widgets::card(context.widgets, context.palette, [&] {
                           ImGui::TextUnformatted(pairing.home_name.data(),
                                                  pairing.home_name.data() + pairing.home_name.size());
                           context.widgets.record_last_item("home", pairing.home_name);
                       });
                       ImGui::Dummy(ImVec2(0, 12));
                       // The result leaves through the reference parameter, because drawing
                       // happens inside the modal's callback, which hands nothing back to
                       // `pairing_views`.
                       if (button(context, t::kDone, true)) result = take_add_home_result(pairing);
                   },
                   [&](const status::Failed&) {
                       header(context, words.title, words.body);
                       if (pairing_task_running(pairing))
                           muted_line(context, panel_texts::kFinishingShutdown, context.palette.text_muted);
                       ImGui::Dummy(ImVec2(0, 12));
                       // Waits for idle, since the failed task may still be shutting down, as the
                       // line above then says. The name and the code are kept, so the user need
                       // not type them again.
                       if (button(context, t::kTryAgain, true, pairing_idle(pairing))) {
                           reset_pairing_work(pairing);
                           pairing.status = status::Entry{};
                       }
                       same_line();
                       if (button(context, t::kClose, false)) {
                           reset_pairing_work(pairing);
                           pairing.open = false;
                       }
                   },
                   // Contacting, Registering and Checking.
                   [&](const auto&) {
                       header(context, words.title, words.body);
                       progress_line(context, words.line);
                       cancel_row(pairing, context);
                   },
               },
               shown);
}

}  // namespace

// Draws one frame and gives a value only on the frame in which the user finishes a home. Events
// and the camera are handled before the `open` test, so work that was cancelled by closing is
// still cleaned up.
std::optional<AddHomeResult> pairing_views(DesktopPairing& pairing, const PairingViewContext& context,
                                           const std::filesystem::path& identity_path,
                                           std::vector<std::filesystem::path>& dropped) {
    drain_pairing_events(pairing);
    poll_camera(pairing);
    if (!pairing.open) return std::nullopt;
    poll_image_decode(pairing);
    // The open dialog takes the frame's drops, so nothing under it sees them.
    std::vector<std::filesystem::path> drops = std::exchange(dropped, {});
    // Only the first path is tried. Further files from the same drop are discarded, and so is the
    // first if the dialog is not on the entry screen or is already decoding.
    if (!drops.empty()) (void)take_dropped_image(pairing, drops.front());

    std::optional<AddHomeResult> result;
    const float width = add_home::add_home_column_width(ImGui::GetMainViewport()->Size.x);
    connections::framed_modal(
        context.widgets, context.palette, kPairHomeModal, width,
        [&] { draw_content(pairing, context, identity_path, result); },
        [&](bool close_requested) {
            // The Done button may already have filled `result` and closed the dialog in this
            // frame. Without the tests for that, a second take could overwrite it.
            if (close_requested && pairing.open && !result) result = take_add_home_result(pairing);
            if (close_requested) pairing.open = false;
            return !pairing.open;
        });
    return result;
}

}  // namespace korvane::mesh_vpn::ui::home_pairing
