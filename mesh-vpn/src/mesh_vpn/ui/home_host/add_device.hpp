// The Home host window's "Add device": the action through which the host's
// user lets a new device pair with this Home. It opens an invitation of the
// running Home host's pairing host and shows, in a small modal
// ("add-device"), its pairing code for the device's user to enter there,
// then, once that device has begun pairing, the verification code the
// device's user compares and types on the device. Cancel closes the modal
// and ends the invitation.
//
// The pairing host is touched only by the action's task on the window's
// pairing runtime; the task reports to the window through a small event
// queue and a repaint, and the modal applies the events of its latest task
// only (by generation, as the add-home dialog does). The codes are shown,
// never logged.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "mesh_vpn/ui/tasks/ui_task.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::ui::home_host {

inline constexpr const char* kAddDeviceModal = "add-device";
inline constexpr std::size_t kAddDeviceQueueCapacity = 8;

namespace texts {
inline constexpr std::string_view kAddDevice = "Add device";
inline constexpr std::string_view kPairingCode = "Pairing code";
inline constexpr std::string_view kVerificationCode = "Verification code";
inline constexpr std::string_view kCancel = "Cancel";
}  // namespace texts

// What the modal shows.
namespace stages {
// The invitation is being opened.
struct Opening {
    friend bool operator==(const Opening&, const Opening&) = default;
};
// The pairing code, waiting for a device.
struct ShowingCode {
    std::string code;
    friend bool operator==(const ShowingCode&, const ShowingCode&) = default;
};
// A device began pairing: the 8-digit verification code.
struct ShowingComparison {
    std::string comparison;
    friend bool operator==(const ShowingComparison&, const ShowingComparison&) = default;
};
// The invitation could not be opened or ended without the device: the
// title and message shown.
struct Ended {
    std::string title;
    std::string message;
    friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace stages
using AddDeviceStage = std::variant<stages::Opening, stages::ShowingCode, stages::ShowingComparison, stages::Ended>;

// What the action's task reports.
namespace events {
struct CodeOpened {
    std::string code;
};
struct ComparisonShown {
    std::string comparison;
};
// How the invitation ended (the host's status then).
struct InvitationEnded {
    mesh_vpn::pairing::PairingStatus status;
};
// The invitation could not be opened: the error's display text.
struct OpenFailed {
    std::string error;
};
}  // namespace events
struct AddDeviceEvent {
    std::variant<events::CodeOpened, events::ComparisonShown, events::InvitationEnded, events::OpenFailed> value;
    std::uint64_t generation = 0;
};

struct AddDeviceAction {
    AddDeviceAction(platform::runtime::Handle runtime, std::function<void()> repaint);
    AddDeviceAction(
        platform::runtime::Handle runtime, std::function<void()> repaint,
        std::pair<platform::runtime::mpsc::Sender<AddDeviceEvent>, platform::runtime::mpsc::Receiver<AddDeviceEvent>>
            queue);

    platform::runtime::Handle runtime;
    std::function<void()> repaint;
    platform::runtime::mpsc::Sender<AddDeviceEvent> sender;
    platform::runtime::mpsc::Receiver<AddDeviceEvent> events;
    AddDeviceStage stage = stages::Opening{};
    bool open = false;
    // The generation, the running task's cell and the latest task's token.
    tasks::ViewTaskState tasks;
};

// The modal's view of how an invitation ended; none when it paired (the
// modal then closes).
std::optional<stages::Ended> ended_stage(const mesh_vpn::pairing::PairingStatus& status);

// "Add device": opens the modal at Opening and starts the task that opens
// an invitation of `host` for `host_identity` (this Home host's identity
// text), shows its code and follows it. Does nothing while the modal is
// open.
void start_add_device(AddDeviceAction& action, std::shared_ptr<mesh_vpn::pairing::host::PairingHost> host,
                      std::string host_identity);

// One event of the latest task (an older one's is dropped).
void apply_add_device_event(AddDeviceAction& action, AddDeviceEvent event);
void drain_add_device_events(AddDeviceAction& action);

// Cancel (or a dismissal): the modal closes and the task ends the
// invitation, unless the device's enrollment has taken it already.
void cancel_add_device(AddDeviceAction& action);

// The "Add device" button; enabled only while the Home host service runs
// and the modal is closed. True when clicked.
bool add_device_button(widgets::WidgetRegistry& widgets, const theme::Palette& palette, bool enabled);

// The frame's step: the queued events, then the modal while it is open.
// The pairing code is recorded as a "code" under "Pairing code" and the
// verification code under "Verification code", each with its text as the
// value. With `reduce_motion` the opening spinner stands.
void add_device_view(AddDeviceAction& action, widgets::WidgetRegistry& widgets, const theme::Palette& palette,
                     bool reduce_motion);

}  // namespace korvane::mesh_vpn::ui::home_host
