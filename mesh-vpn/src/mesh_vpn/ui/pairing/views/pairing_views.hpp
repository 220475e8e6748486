// The add-home dialog ("pair-home"): the modal through which the user adds
// a Home to this computer by a pairing code, a connection code or the
// host's identity, typed, pasted, scanned with the camera or read from a
// dropped image. `DesktopPairing` is its state, kept by the window for its
// whole life; `pairing_views` is its per-frame controller: it applies the
// events of the dialog's background work (by generation: an older task's
// events are dropped unread), polls the camera and the image decoder,
// takes a dropped image, shows the modal with the screen of the current
// status and hands a finished Home back to the window.
//
// The statuses are the add-home panel's stages (`add_home::AddHomeStage`)
// and their screen texts: Entry (code entry), Scanning, Contacting,
// Verifying, Registering (finishing), Checking, PasswordEntry (the Home
// wants its access password), Done and Failed.
//
// Work that starts from the dialog (a pairing session, a connection check)
// takes a new generation and token; while any task still holds the active
// task cell, or the camera still runs, the buttons that start work stay
// disabled and the dialog cannot be reopened. The camera scanner and the
// QR image decoder reach the dialog only through `PairingScanSources`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "mesh_vpn/admission/home_refusal_text.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/ui/add_home/add_home_panel.hpp"
#include "mesh_vpn/ui/pairing/session/pairing_session.hpp"
#include "mesh_vpn/ui/pairing/verification/verification_code.hpp"
#include "mesh_vpn/ui/tasks/ui_task.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {

inline constexpr const char* kPairHomeModal = "pair-home";

namespace texts {
inline constexpr std::string_view kPairingCodeScanned =
    "Pairing code scanned. Choose Continue to pair with your home host.";
inline constexpr std::string_view kHostIdentityScanned =
    "This QR contains the host's public ID, not a device-pairing code. To pair this device, choose Add device on "
    "your host and scan the code shown there. Continue only if your home uses an access password.";
inline constexpr std::string_view kConnectionCodeScanned =
    "Connection code scanned. Choose Continue to connect to your home.";
inline constexpr std::string_view kNoCamera =
    "No camera found. Connect a webcam and try again, or paste the pairing or connection code.";
inline constexpr std::string_view kPairingUnavailable = "Pairing unavailable";
inline constexpr std::string_view kSessionEnded =
    "The pairing session ended. Scan the new code shown on your home host.";
inline constexpr std::string_view kPairingFailed = "Pairing failed";
inline constexpr std::string_view kDeclinedTitle = "Pairing declined";
inline constexpr std::string_view kDeclinedMessage =
    "Pairing was cancelled. No device was added. Scan a new code from your home host to try again.";
inline constexpr std::string_view kExpiredTitle = "Pairing code no longer valid";
inline constexpr std::string_view kExpiredMessage = "Scan the new code shown on your home host.";
inline constexpr std::string_view kImageNotRecognized = "QR image not recognized";
inline constexpr std::string_view kDecodingStopped = "QR image decoding stopped unexpectedly";
inline constexpr std::string_view kPasswordRefused = "This access password is too long or contains control characters.";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kConnect = "Connect";
inline constexpr std::string_view kCancelScan = "Cancel scan";
inline constexpr std::string_view kVerify = "Verify";
inline constexpr std::string_view kTryAgain = "Try again";
inline constexpr std::string_view kClose = "Close";
inline constexpr std::string_view kDone = "Done";
}  // namespace texts

using PairingStatus = add_home::AddHomeStage;
namespace status = add_home::stages;

// The message of a `PairingFailed` reason; reasons without a text of their
// own (1, 2, unknown values) get the secure exchange's.
std::string_view pairing_failure_message(std::uint8_t reason);

struct AddHomeResult {
    std::string home_name;
    std::string host_identity;
    std::optional<config::SecretText> access_password;
};

// A camera preview frame: 8-bit grey, `width` × `height`.
struct CameraPreviewImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> grey;
};

// What one poll of the camera session hands over.
struct CameraScanUpdate {
    std::optional<CameraPreviewImage> preview = std::nullopt;
    // A text the scanner accepted as a pairing code, connection code or
    // host identity.
    std::optional<std::string> scanned_text = std::nullopt;
    // Why the scan ended without one (its display text).
    std::optional<std::string> error = std::nullopt;
};

// A running camera scan as the dialog holds it; every hook is called on
// the window thread and returns at once.
struct CameraScanSession {
    // What arrived since the last poll.
    std::function<CameraScanUpdate()> take_updates;
    // Asks the scan to stop (it may take a moment to release the device).
    std::function<void()> cancel;
    // False once the scanner has let the device go and stored its outcome.
    std::function<bool()> running;
};

// A decoded QR image: the text, or the error's display text.
using QrImageResult = std::expected<std::string, std::string>;

// Where the dialog's camera and image input come from. Unset hooks mean no
// camera ("No camera found…") and no image decoding (a dropped image is
// left alone).
struct PairingScanSources {
    // Starts the camera scanner on `runtime` (its blocking pool); `repaint`
    // is called after each publication.
    std::function<CameraScanSession(const platform::runtime::Handle& runtime, std::function<void()> repaint)>
        start_camera;
    // Starts decoding the image at `path` on `runtime`'s blocking pool: it
    // sends exactly one result on `result` (or drops it unsent when it
    // fails unexpectedly), then calls `repaint`.
    std::function<void(const platform::runtime::Handle& runtime, std::filesystem::path path,
                       platform::runtime::mpsc::Sender<QrImageResult> result, std::function<void()> repaint)>
        decode_image;
    // Shows a preview frame: makes the window's texture for it, or refreshes
    // it from `image` when `changed`, and returns the texture to draw.
    // Unset: the preview's place is kept empty.
    std::function<ImTextureID(const CameraPreviewImage& image, bool changed)> preview_texture;
    // Lets that texture go (the scan ended or was cancelled).
    std::function<void()> release_preview_texture;
};

// The connection check of a host identity (with or without its access
// password): the probe's outcome as the window's refusal rule reads it.
using ConnectionCheck = std::function<platform::runtime::Task<admission::HomeConnectFailure>(
    std::filesystem::path identity_path, std::string host_identity, std::optional<config::SecretText> password,
    platform::runtime::CancellationToken token)>;
// The real one: `probe_home_host` over the built-in seed relays.
ConnectionCheck home_probe_connection_check();

struct DesktopPairing {
    DesktopPairing(platform::runtime::Handle runtime, std::function<void()> repaint);
    DesktopPairing(platform::runtime::Handle runtime, std::function<void()> repaint,
                   std::pair<PairingUiSender, PairingUiReceiver> queue);

    platform::runtime::Handle runtime;
    PairingUiReceiver events;
    PairingUiSender sender;
    // The latest camera preview (the window's texture stands in for it).
    std::optional<CameraPreviewImage> preview;
    // A preview arrived since its texture was last refreshed.
    bool preview_changed = false;
    std::optional<platform::runtime::mpsc::Receiver<QrImageResult>> image_decode;
    std::string home_name;
    std::string code_text;
    widgets::SecretText access_password;
    VerificationInput verification;
    std::optional<std::string> scan_message;
    PairingStatus status = status::Entry{};
    ConfirmationSlotPtr confirmation = std::make_shared<ConfirmationSlot>();
    std::function<void()> repaint;
    // The generation, the active task cell and the latest task's token.
    tasks::ViewTaskState tasks;
    std::optional<CameraScanSession> camera;
    bool open = false;
    // The host the running pairing code names; a `Paired` for any other
    // host is refused.
    std::string pairing_host;

    PairingScanSources scan_sources;
    ConnectionCheck connection_check = home_probe_connection_check();
    // Handed to every pairing session; unset members take the real ones.
    std::function<std::string()> device_name;
    std::function<std::expected<std::vector<std::string>, errors::ServiceError>()> seed_relays;
    PairingClientRun run_client;
};

bool pairing_task_running(const DesktopPairing& pairing);
bool camera_running(const DesktopPairing& pairing);
// Whether work may start: no task holds the active cell and no camera runs.
bool pairing_idle(const DesktopPairing& pairing);

// Opens the dialog at the code entry with empty fields; does nothing while
// work runs.
void open_add_home(DesktopPairing& pairing);
// Stops the dialog's work, keeping its fields and status.
void reset_pairing_work(DesktopPairing& pairing);
// The result when the status is Done (the name trimmed), then the dialog
// closes; the status stays.
std::optional<AddHomeResult> take_add_home_result(DesktopPairing& pairing);

// One event, as the frame applies it (an older generation's is dropped).
void apply_pairing_event(DesktopPairing& pairing, PairingUiEvent event);
// Every queued event, then the rule for vanished work: when the active
// cell was already 0 before the drain and the status still waits on work,
// Failed "Pairing unavailable".
void drain_pairing_events(DesktopPairing& pairing);

// The code entry's "Continue": enabled only while idle with a name and a
// code (both trimmed).
bool continue_enabled(const DesktopPairing& pairing);
void continue_with_code(DesktopPairing& pairing, const std::filesystem::path& identity_path);
// The access-password screen's "Connect".
bool connect_enabled(const DesktopPairing& pairing);
void connect_with_password(DesktopPairing& pairing, const std::filesystem::path& identity_path,
                           const std::string& host_identity);
// The verification screen's comparison ("Verify" or Enter).
void verify_code(DesktopPairing& pairing);
// "Scan QR with camera" and "Cancel scan".
void start_camera_scan(DesktopPairing& pairing);
void cancel_camera_scan(DesktopPairing& pairing);
// A text from the camera: the code field and the scan message.
void place_scanned_text(DesktopPairing& pairing, std::string text);
// Takes `path` for decoding when the status is Entry and no decode is
// pending; true when it was taken.
bool take_dropped_image(DesktopPairing& pairing, const std::filesystem::path& path);
// The image decoder's result, when there is one.
void poll_image_decode(DesktopPairing& pairing);

struct PairingViewContext {
    widgets::WidgetRegistry& widgets;
    const theme::Palette& palette;
    bool reduce_motion = false;
};

// The frame's step: events, camera, image result, dropped image (the first
// of `dropped`, which the dialog takes from the frame while it is open),
// the modal and its dismissal. The result of a click on "Done" or of a
// dismissal in Done.
std::optional<AddHomeResult> pairing_views(DesktopPairing& pairing, const PairingViewContext& context,
                                           const std::filesystem::path& identity_path,
                                           std::vector<std::filesystem::path>& dropped);

}  // namespace korvane::mesh_vpn::ui::home_pairing
