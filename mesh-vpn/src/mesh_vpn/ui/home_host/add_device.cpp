/*
 * Runs a Home host's "Add device" dialog between a background coroutine and the window's frame.
 * `start_add_device` spawns the task, which opens an invitation, follows it and posts what happens
 * to a bounded queue. `add_device_view` drains that queue each frame, turns the events into the
 * current stage and draws it, so the task itself never touches the action. Each event carries its
 * task's generation, by which those of an earlier task are told apart. Cancelling closes the
 * dialog at once and fires the token, and the task then withdraws the invitation.
 */
#include "mesh_vpn/ui/home_host/add_device.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "mesh_vpn/pairing/host/invitation_watch.hpp"
#include "mesh_vpn/ui/add_home/add_home_panel.hpp"
#include "mesh_vpn/ui/connections/modal_frame.hpp"
#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"
#include "mesh_vpn/ui/theme/fonts.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::home_host {

namespace {

namespace rt = platform::runtime;
namespace host = mesh_vpn::pairing::host;
namespace device_texts = home_pairing::texts;

constexpr std::string_view kLogTarget = "mesh_vpn::ui::home_host";

// False when the window no longer takes the action's events.
bool post(rt::mpsc::Sender<AddDeviceEvent>& sender, AddDeviceEvent event, const std::function<void()>& repaint) {
    // `try_send` does not wait for room, so an event that finds the queue full is lost. The
    // callers use the result to give up an invitation whose progress the window cannot show.
    if (!sender.try_send(std::move(event))) {
        platform::logging::log(kLogTarget, platform::logging::Level::warn, "add-device event queue is full");
        return false;
    }
    // Asked for after the send, so that the frame it brings finds the event in the queue.
    if (repaint) repaint();
    return true;
}

// All that the task needs, held by value: it keeps no reference to the action, and the shared
// pointer keeps the host alive while the task runs.
struct TaskInputs {
    std::shared_ptr<host::PairingHost> host;
    std::string host_identity;
    rt::mpsc::Sender<AddDeviceEvent> sender;
    std::function<void()> repaint;
};

// Opens the invitation and follows it until it ends or the token fires;
// a token that fires (Cancel, a newer task) ends the invitation too.
rt::Task<void> follow_invitation(TaskInputs inputs, tasks::UiTaskTicket ticket) {
    const std::uint64_t generation = ticket.generation;
    auto opened = host::open_user_invitation(*inputs.host, inputs.host_identity);
    // No invitation exists at this point, so there is none to cancel.
    if (!opened) {
        (void)post(inputs.sender, {events::OpenFailed{errors::to_string(opened.error())}, generation}, inputs.repaint);
        co_return;
    }
    const mesh_vpn::pairing::PairingId invitation_id = opened->invitation_id;
    // The token may have fired while the invitation was being opened; it is tested first, so that
    // no code is posted for a cancelled dialog. A code that could not be posted is one the user
    // never sees, so its invitation is withdrawn as well.
    if (ticket.token.is_cancelled() ||
        !post(inputs.sender, {events::CodeOpened{std::move(opened->code)}, generation}, inputs.repaint)) {
        (void)host::cancel_user_invitation(*inputs.host, invitation_id);
        co_return;
    }
    // The progress already handled. It is passed to each wait and compared with the result, so an
    // unchanged comparison is not posted twice.
    host::InvitationProgress seen;
    for (;;) {
        auto next = host::next_invitation_progress(inputs.host, invitation_id, seen, ticket.token);
        auto progress = co_await std::move(next);
        // With no further progress to follow, the invitation is withdrawn rather than left open at
        // the host.
        if (!progress) {
            (void)host::cancel_user_invitation(*inputs.host, invitation_id);
            co_return;
        }
        // Stays true when the progress holds nothing new to post, and the loop then simply goes
        // on.
        bool posted = true;
        if (progress->comparison && progress->comparison != seen.comparison) {
            posted = post(inputs.sender, {events::ComparisonShown{*progress->comparison}, generation}, inputs.repaint);
        }
        // One progress can bring both a comparison and the end. The comparison is posted first, so
        // the end is the stage that remains; if posting it failed, the end is not tried and the
        // invitation is cancelled below.
        if (posted && progress->ended) {
            (void)post(inputs.sender, {events::InvitationEnded{*progress->ended}, generation}, inputs.repaint);
            co_return;
        }
        if (!posted) {
            (void)host::cancel_user_invitation(*inputs.host, invitation_id);
            co_return;
        }
        // Moved only here, since the checks above still read `progress` and the old `seen`.
        seen = std::move(*progress);
    }
}

rt::Task<void> run_add_device(TaskInputs inputs, tasks::UiTaskTicket ticket, tasks::GenerationCell cell) {
    // The generation and the repaint hook are copied out before `ticket` and `inputs` are moved
    // into the inner coroutine, as both are needed after it ends.
    const std::uint64_t generation = ticket.generation;
    auto repaint = inputs.repaint;
    auto follow = follow_invitation(std::move(inputs), std::move(ticket));
    co_await std::move(follow);
    (void)tasks::finish_ui_task(cell, generation);
    // Comes after `finish_ui_task`, so that the next frame sees its effect.
    if (repaint) repaint();
}

void code_block(widgets::WidgetRegistry& widgets, const theme::Palette& palette, std::string_view caption,
                std::string_view code, ImFont* font) {
    ImGui::PushFont(theme::font_or_current(theme::fonts().label));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(palette.text_muted));
    ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushFont(theme::font_or_current(font));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(palette.text));
    // A wrap position of 0 wraps at the window's right edge, so a long code runs over several
    // lines instead of being cut off.
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(code.data(), code.data() + code.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Must come before the `Dummy` below, which would itself become the last item.
    widgets.record_last_item("code", caption, true, code);
    ImGui::Dummy(ImVec2(0, 12));
}

void draw_content(AddDeviceAction& action, widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                  bool reduce_motion) {
    widgets::section_heading(widgets, texts::kAddDevice, {}, palette.text, palette.text_muted);
    ImGui::Dummy(ImVec2(0, 12));
    std::visit(
        [&](const auto& stage) {
            using Stage = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<Stage, stages::Opening>) {
                widgets::spinner_line(widgets, palette, add_home::texts::kFewSeconds, reduce_motion);
                ImGui::Dummy(ImVec2(0, 12));
            } else if constexpr (std::is_same_v<Stage, stages::ShowingCode>) {
                code_block(widgets, palette, texts::kPairingCode, stage.code, theme::fonts().monospace);
            } else if constexpr (std::is_same_v<Stage, stages::ShowingComparison>) {
                code_block(widgets, palette, texts::kVerificationCode, stage.comparison, theme::fonts().monospace_code);
            } else {
                // The remaining stage is `Ended`. A new stage without its own branch would land
                // here and fail to compile unless it had a title and a message.
                ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_alpha(palette.danger));
                ImGui::TextUnformatted(stage.title.data(), stage.title.data() + stage.title.size());
                ImGui::PopStyleColor();
                widgets.record_last_item("error", stage.title);
                // Declined and expired invitations have a title only; a failure can add its
                // explanation.
                if (!stage.message.empty()) {
                    ImGui::PushTextWrapPos(0.0F);
                    ImGui::TextUnformatted(stage.message.data(), stage.message.data() + stage.message.size());
                    ImGui::PopTextWrapPos();
                    widgets.record_last_item("text", stage.message);
                }
                ImGui::Dummy(ImVec2(0, 12));
            }
        },
        action.stage);
    // Outside the visit, so the button is there in every stage and also dismisses the message of
    // an ended invitation.
    if (widgets::action_button(widgets, texts::kCancel, widgets::secondary_button(palette))) cancel_add_device(action);
}

}  // namespace

// One `channel` call yields both ends of the queue, so the pair is made first and the private
// constructor splits it into the two members.
AddDeviceAction::AddDeviceAction(platform::runtime::Handle runtime_handle, std::function<void()> repaint_hook)
    : AddDeviceAction(std::move(runtime_handle), std::move(repaint_hook),
                      rt::mpsc::channel<AddDeviceEvent>(kAddDeviceQueueCapacity)) {}

AddDeviceAction::AddDeviceAction(platform::runtime::Handle runtime_handle, std::function<void()> repaint_hook,
                                 std::pair<rt::mpsc::Sender<AddDeviceEvent>, rt::mpsc::Receiver<AddDeviceEvent>> queue)
    : runtime(std::move(runtime_handle)),
      repaint(std::move(repaint_hook)),
      sender(std::move(queue.first)),
      events(std::move(queue.second)) {}

// None means the device was paired: there is nothing to report, and the caller closes the dialog
// instead.
std::optional<stages::Ended> ended_stage(const mesh_vpn::pairing::PairingStatus& status) {
    using S = mesh_vpn::pairing::PairingStatus;
    if (std::holds_alternative<S::Paired>(status.value)) return std::nullopt;
    if (std::holds_alternative<S::Rejected>(status.value))
        return stages::Ended{std::string(device_texts::kDeclinedTitle), {}};
    if (const auto* failed = std::get_if<S::Failed>(&status.value)) {
        return stages::Ended{std::string(device_texts::kPairingFailed),
                             std::string(home_pairing::pairing_failure_message(failed->failure))};
    }
    // Expired, or a status no ended invitation leaves.
    return stages::Ended{std::string(device_texts::kExpiredTitle), {}};
}

void start_add_device(AddDeviceAction& action, std::shared_ptr<mesh_vpn::pairing::host::PairingHost> pairing_host,
                      std::string host_identity) {
    // A second start while the dialog is open is ignored, so it cannot replace the running
    // invitation. Without a host nothing opens.
    if (action.open || !pairing_host) return;
    action.open = true;
    action.stage = stages::Opening{};
    // The sender is copied, not moved, because the action needs it again for its next task.
    TaskInputs inputs{std::move(pairing_host), std::move(host_identity), action.sender, action.repaint};
    (void)tasks::spawn_ui_task(action.tasks, action.runtime,
                               [inputs = std::move(inputs)](tasks::UiTaskTicket ticket, tasks::GenerationCell cell) {
                                   // The closure's `inputs` is const here, so it is copied into
                                   // the coroutine's own parameter and outlives the closure.
                                   return run_add_device(inputs, std::move(ticket), std::move(cell));
                               });
}

void apply_add_device_event(AddDeviceAction& action, AddDeviceEvent event) {
    // Both tests are needed. An event of generation 4 that arrives while 5 is current belongs to
    // an earlier task; after a cancel the generation can still match, and `open` being false turns
    // the event away.
    if (event.generation != action.tasks.generation || !action.open) return;
    std::visit(
        [&](auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, events::CodeOpened>) {
                action.stage = stages::ShowingCode{std::move(value.code)};
            } else if constexpr (std::is_same_v<Value, events::ComparisonShown>) {
                action.stage = stages::ShowingComparison{std::move(value.comparison)};
            } else if constexpr (std::is_same_v<Value, events::InvitationEnded>) {
                auto ended = ended_stage(value.status);
                if (ended) {
                    action.stage = std::move(*ended);
                } else {
                    // Success closes the dialog without a last message; the other outcomes stay on
                    // screen until the user dismisses them.
                    action.open = false;
                }
            } else {
                action.stage = stages::Ended{std::string(device_texts::kPairingFailed), std::move(value.error)};
            }
        },
        event.value);
}

// Takes everything queued, in the order posted. If a comparison and an end arrive between two
// frames, only the end is drawn.
void drain_add_device_events(AddDeviceAction& action) {
    while (auto event = action.events.try_receive())
        apply_add_device_event(action, std::move(*event));
}

// Does not wait for the task, which sees the token and cancels the invitation itself. The token is
// absent when no task has been started.
void cancel_add_device(AddDeviceAction& action) {
    action.open = false;
    if (action.tasks.token) action.tasks.token->cancel();
}

bool add_device_button(widgets::WidgetRegistry& widgets, const theme::Palette& palette, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = widgets::action_button(widgets, texts::kAddDevice, widgets::secondary_button(palette));
    ImGui::EndDisabled();
    // A disabled button is still drawn but never reports a click.
    return clicked && enabled;
}

void add_device_view(AddDeviceAction& action, widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                     bool reduce_motion) {
    // Drained even while the dialog is closed, so that leftovers of a cancelled task do not fill
    // the queue for the next one. Doing it before the `open` check also means that a pairing that
    // succeeded closes the dialog without drawing it once more.
    drain_add_device_events(action);
    if (!action.open) return;
    const float width = add_home::add_home_column_width(ImGui::GetMainViewport()->Size.x);
    connections::framed_modal(
        widgets, palette, kAddDeviceModal, width, [&] { draw_content(action, widgets, palette, reduce_motion); },
        [&](bool close_requested) {
            if (close_requested) cancel_add_device(action);
            // Read from `action.open`, so a close request and the Cancel button in the content end
            // the modal in the same way.
            return !action.open;
        });
}

}  // namespace korvane::mesh_vpn::ui::home_host
