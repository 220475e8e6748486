// The add-home panel: the view in which the user names a Home and gives one
// add-home text (a pairing code, a connection code or the host's identity),
// or scans its QR code with the camera, and then follows the path that text
// leads to: checking the Home, entering its access password, or pairing
// with its code comparison. The panel draws only from the view's state,
// every frame; the work (the Home probe, the pairing client, the camera)
// runs in background tasks that move the view from stage to stage under
// the view's generation rule. The panel returns what the user chose and the
// window carries it out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/pairing/pairing_comparison.hpp"
#include "mesh_vpn/ui/tasks/ui_task.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/view_widgets.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::mesh_vpn::ui::add_home {

// The texts of the panel, byte for byte.
namespace texts {
inline constexpr std::string_view kEntryTitle = "Add a home";
inline constexpr std::string_view kEntryBody =
    "On your home host, choose Add device to show a pairing code. You can pair while on your home Wi-Fi. A home "
    "with an access password gives you a connection code or its host identity instead.";
inline constexpr std::string_view kNameLabel = "Home name";
inline constexpr std::string_view kNameHint = "e.g. Home";
inline constexpr std::string_view kCodeLabel = "Pairing code, connection code or host identity";
inline constexpr std::string_view kCodeHint = "Paste the code text or drop the QR image here";
inline constexpr std::string_view kCameraButton = "Scan QR with camera";
inline constexpr std::string_view kReleasingCamera = "Releasing the camera\u2026";
inline constexpr std::string_view kScanningTitle = "Scan your Home's QR code";
inline constexpr std::string_view kScanningBody =
    "Hold the QR code from Add device in front of the camera. Your camera stays on this device.";
inline constexpr std::string_view kScanningNote =
    "Scanning stops after one minute. For a pairing code, you will still confirm the matching codes on both devices.";
inline constexpr std::string_view kContactingTitle = "Contacting your Home";
inline constexpr std::string_view kContactingBody =
    "Opening an authenticated path through the private relay mesh\u2026";
inline constexpr std::string_view kFewSeconds = "This usually takes a few seconds.";
inline constexpr std::string_view kVerifyingTitle = "Verify your home";
inline constexpr std::string_view kVerifyingBody = "Enter the 8-digit verification code shown on your home host.";
inline constexpr std::string_view kRegisteringTitle = "Finishing pairing";
inline constexpr std::string_view kRegisteringBody =
    "Your home is registering this device. No confirmation is needed on the host.";
inline constexpr std::string_view kRegisteringProgress = "Secure device registration is in progress\u2026";
inline constexpr std::string_view kCheckingTitle = "Checking your home";
inline constexpr std::string_view kCheckingBody =
    "A host's public ID identifies the host; it is not a device-pairing code. Checking whether your home supports "
    "access with a password\u2026";
inline constexpr std::string_view kPasswordTitle = "Enter the access password";
inline constexpr std::string_view kPasswordBody =
    "This home lets you connect with its access password. Korvane saves it on this computer in a file only your "
    "user account can open.";
inline constexpr std::string_view kPasswordLabel = "Access password";
inline constexpr std::string_view kPairedTitle = "Home paired";
inline constexpr std::string_view kPairedBody = "This device is approved and ready to connect.";
inline constexpr std::string_view kAddedTitle = "Home added";
inline constexpr std::string_view kAddedBody =
    "The access password worked. Korvane saved it on this computer in a file only your user account can open for "
    "your next connections.";
inline constexpr std::string_view kFinishingShutdown = "Finishing secure pairing shutdown\u2026";
inline constexpr std::string_view kCodeNotRecognized = "Code not recognized";
}  // namespace texts

inline constexpr std::size_t kHomeNameCharacters = 48;
inline constexpr std::size_t kCodeCharacters = pairing::home_code::kMaxHomeCodeCharacters;
inline constexpr std::size_t kPasswordCharacters = widgets::SecretText::kMaxCharacters;
inline constexpr std::size_t kVerificationDigits = 8;

// The stages, in order.
namespace stages {
struct Entry {
    friend bool operator==(const Entry&, const Entry&) = default;
};
struct Scanning {
    friend bool operator==(const Scanning&, const Scanning&) = default;
};
struct Contacting {
    friend bool operator==(const Contacting&, const Contacting&) = default;
};
struct Verifying {
    pairing::PairingComparison comparison;
    friend bool operator==(const Verifying&, const Verifying&) = default;
};
struct Registering {
    friend bool operator==(const Registering&, const Registering&) = default;
};
struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
};
struct PasswordEntry {
    std::string host_identity;
    // Why the last password was not taken.
    std::optional<std::string> second_text;
    friend bool operator==(const PasswordEntry&, const PasswordEntry&) = default;
};
struct Done {
    bool paired = false;
    // The Home to add: its host identity and, for a Home added with its
    // access password, that password.
    std::string host_identity;
    std::optional<config::SecretText> access_password;
    friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
    std::string title;
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace stages

using AddHomeStage =
    std::variant<stages::Entry, stages::Scanning, stages::Contacting, stages::Verifying, stages::Registering,
                 stages::Checking, stages::PasswordEntry, stages::Done, stages::Failed>;

// The running camera task as the panel sees it: whether it is still
// releasing the camera, read under the task's lock. The camera task holds
// the other reference and clears the flag when the device is closed.
struct CameraTaskState {
    mutable std::mutex mutex;
    bool releasing = false;
};

// The view's background work under the window's generation rule.
using tasks::view_task_running;
using tasks::ViewTaskState;

struct AddHomeView {
    std::string home_name;
    std::string code_text;
    widgets::SecretText password_text;
    // What the user types against the comparison's code while `Verifying`.
    std::string verification_text;
    std::shared_ptr<CameraTaskState> camera;
    std::optional<std::string> camera_error;
    AddHomeStage stage = stages::Entry{};
    ViewTaskState tasks;
};

bool camera_releasing(const AddHomeView& view);
// No view task runs and no earlier camera is still being released.
bool camera_button_enabled(const AddHomeView& view);

// The width of the panel's column: the available width less 76 points, at
// most 430 and never negative.
float add_home_column_width(float available_width);

// Title, body and the progress or note line of a stage ("" where a stage
// has none).
struct StageTexts {
    std::string_view title;
    std::string_view body;
    std::string_view line;
};
StageTexts add_home_stage_texts(const AddHomeStage& stage);

enum class AddHomeAction : std::uint8_t {
    None,
    // The camera button: the view is in `Scanning`, its error cleared and
    // the previous camera state let go; the window starts the camera task
    // and keeps its state in `camera`.
    StartCamera,
};

struct PanelContext {
    window::WidgetRegistry& widgets;
    const theme::Palette& palette;
    bool reduce_motion = false;
};

// Draws the current stage inside the panel's column and returns the user's
// choice.
AddHomeAction draw_add_home_panel(AddHomeView& view, const PanelContext& context);

// The code field's text through `parse_home_code`: a host identity or a
// connection code moves the view to `Checking`, a pairing code to
// `Contacting` (the window then starts the probe or the pairing client with
// the returned value); a refused text to `Failed` "Code not recognized" with
// the refusal's own text.
std::optional<pairing::home_code::HomeCodeInput> submit_add_home_code(AddHomeView& view);

// A text from the camera or a dropped file, accepted only when
// `parse_home_code` accepts it: it then replaces the code field and the view
// returns to `Entry`; otherwise the refusal's text becomes `camera_error`.
bool place_scanned_code(AddHomeView& view, std::string_view text);

}  // namespace korvane::mesh_vpn::ui::add_home
