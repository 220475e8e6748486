// The add-home dialog's background work when the user pairs this computer
// with a Home by its pairing code: the pairing session
// (`desktop_pairing_task`), which checks the inputs, loads or creates this
// device's identity, starts the pairing client and carries its events to
// the window; the approval task (`desktop_pairing_approval_task`), which
// hands the user's confirmation of the verification code to the running
// session; and the window's event queue with `post_pairing_ui_event`, the
// one way every producer (these tasks and the connection check) reaches
// the dialog.
//
// The queue holds 16 events and is drained by the window once per frame
// without waiting; nothing ever blocks on it. Beyond 16 an event is
// dropped with a warning, except an event that ends an attempt (`Paired`,
// `PairingFailed`, `CodeExpired`, `ConnectionCheckResult`): the latest of
// those waits in a one-slot cell beside the queue, so a full queue can
// never lose a paired Home or leave the dialog waiting forever.
//
// The session reaches the window only through the queue, the confirmation
// slot, the active task cell and the repaint handle. Both tasks run on the
// window's "korvane-pairing" runtime. Warnings: target
// `mesh_vpn::ui::pairing::session`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_refusal_text.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/pairing/client/pairing_client.hpp"
#include "mesh_vpn/pairing/pairing_comparison.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "mesh_vpn/ui/tasks/ui_task.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

inline constexpr std::string_view kSessionLogTarget = "mesh_vpn::ui::pairing::session";
inline constexpr std::size_t kPairingUiQueueCapacity = 16;
inline constexpr std::uint8_t kSecureExchangeFailed = 11;
inline constexpr std::string_view kSelfPairingText = "a Home cannot pair with itself";
inline constexpr std::string_view kDeviceNameInvalidText = "device name is invalid";

// The events of the dialog's background tasks, in this order.
namespace events {
struct ConnectionCheckResult {
    std::string host_identity;
    std::optional<config::SecretText> access_password;
    admission::HomeConnectFailure outcome;
};
struct Contacting {};
struct CompareCodes {
    mesh_vpn::pairing::PairingComparison comparison;
};
struct Registering {};
struct Paired {
    std::string host_identity;
    // The host's own name, when it sent one; the dialog does not use it.
    std::optional<std::string> host_name;
};
struct Declined {};
struct CodeExpired {};
struct PairingFailed {
    std::uint8_t reason = 0;
};
}  // namespace events

using PairingUiEventKind =
    std::variant<events::ConnectionCheckResult, events::Contacting, events::CompareCodes, events::Registering,
                 events::Paired, events::Declined, events::CodeExpired, events::PairingFailed>;

struct PairingUiEvent {
    PairingUiEventKind kind;
    // The generation of the task that produced it.
    std::uint64_t generation = 0;
};

// Whether the event ends the attempt it belongs to.
bool is_final_event(const PairingUiEvent& event);

// The latest final event that did not fit into the full queue.
struct FinalEventCell {
    std::mutex mutex;
    std::optional<PairingUiEvent> event;
};

struct PairingUiSender {
    platform::runtime::mpsc::Sender<PairingUiEvent> queue;
    std::shared_ptr<FinalEventCell> final_event;
};

class PairingUiReceiver {
public:
    PairingUiReceiver(platform::runtime::mpsc::Receiver<PairingUiEvent> queue,
                      std::shared_ptr<FinalEventCell> final_event)
        : queue_(std::move(queue)), final_event_(std::move(final_event)) {}
    // The next event without waiting: the queue's first, then the one in
    // the final-event cell.
    std::optional<PairingUiEvent> try_next();

private:
    platform::runtime::mpsc::Receiver<PairingUiEvent> queue_;
    std::shared_ptr<FinalEventCell> final_event_;
};

// A new queue of 16 with its cell.
std::pair<PairingUiSender, PairingUiReceiver> pairing_ui_queue();

// Tries to queue `event` without waiting. True when it was queued, and also
// when the queue was full: a final event then takes the cell (replacing an
// older one), any other is dropped with "desktop pairing UI event queue is
// full". False only when the window's receiving end is gone.
bool post_pairing_ui_event(PairingUiSender& sender, PairingUiEvent event);

// The running session's confirmation sender and its pairing client's token,
// while the session forwards the client's events.
struct ConfirmationSlot {
    std::mutex mutex;
    struct Entry {
        platform::runtime::mpsc::Sender<mesh_vpn::pairing::client::PairingDecision> decisions;
        platform::runtime::CancellationToken client_token;
    };
    std::optional<Entry> entry;
};
using ConfirmationSlotPtr = std::shared_ptr<ConfirmationSlot>;

// Runs the pairing client; `run_pairing_client` unless a test gives its own.
using PairingClientRun = std::function<platform::runtime::Task<void>(mesh_vpn::pairing::client::PairingClientInputs)>;

struct DesktopPairingInputs {
    PairingUiSender events;
    std::filesystem::path identity_path;
    // From the parsed pairing code: the host's identity text, the
    // invitation's identifier and secret.
    mesh_vpn::pairing::PairingInvitation invitation;
    platform::runtime::CancellationToken token;
    ConfirmationSlotPtr confirmation;
    std::function<void()> repaint;
    tasks::GenerationCell active_task;
    std::uint64_t generation = 0;
    // This computer's name; `pairing::default_device_name` when unset.
    std::function<std::string()> device_name;
    // The seed relays; `config::load_seed_relays` when unset.
    std::function<std::expected<std::vector<std::string>, errors::ServiceError>()> seed_relays;
    PairingClientRun run_client;
};

// The session. Any start failure (seed list, host identity, device name,
// identity file, pairing with this device's own identity) logs "desktop
// pairing could not start" with the cause and posts `PairingFailed` 11.
// Every way out empties the confirmation slot (when it still holds this
// session's entry), clears the active cell by compare-and-exchange of its
// own generation and asks for a repaint.
platform::runtime::Task<void> desktop_pairing_task(DesktopPairingInputs inputs);

struct PairingApprovalInputs {
    PairingUiSender events;
    platform::runtime::mpsc::Sender<mesh_vpn::pairing::client::PairingDecision> decisions;
    platform::runtime::CancellationToken client_token;
    std::function<void()> repaint;
    std::uint64_t generation = 0;
    mesh_vpn::pairing::PairingId pair_id{};
    mesh_vpn::pairing::PairingKey digest{};
};

// Sends the approval (kind 0, identifier, digest) without waiting; a full
// or closed confirmation channel logs "desktop pairing approval failed",
// posts `PairingFailed` 11 and cancels the pairing client.
platform::runtime::Task<void> desktop_pairing_approval_task(PairingApprovalInputs inputs);

}  // namespace korvane::mesh_vpn::ui::home_pairing
