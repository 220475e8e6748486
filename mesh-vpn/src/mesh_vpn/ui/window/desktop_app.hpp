// The window program's application state, `DesktopApp`, and its frame.
// Every field is touched on the UI thread only, inside `update_frame` and
// `create_desktop_app`; background work reaches the window through the
// status hub, the sharing state and the repaint waker.
#pragma once

#include "mesh_vpn/config/config_form.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/service/controller/controller_vpn_run.hpp"
#include "mesh_vpn/service/runtime_holder/service_runtime_holder.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/ui/connections/connection_catalog.hpp"
#include "mesh_vpn/ui/files/files_tab.hpp"
#include "mesh_vpn/ui/home_host/add_device.hpp"
#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"
#include "mesh_vpn/ui/relay_ring/relay_ring_model.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/widgets/window_actions.hpp"
#include "mesh_vpn/ui/window/identities_state.hpp"
#include "mesh_vpn/ui/window/repaint_waker.hpp"
#include "mesh_vpn/ui/window/traffic_history.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::ui::window {

inline constexpr const char* kWindowTitle = "Korvane VPN";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 460;
inline constexpr int kWindowMinHeight = 620;
inline constexpr const char* kHeaderPanel = "korvane-header";
inline constexpr const char* kNavigationPanel = "korvane-navigation";
inline constexpr const char* kCentralPanel = "korvane-main";
inline constexpr const char* kScreenArea = "korvane-screen";
inline constexpr const char* kRecoveryArea = "korvane-recovery";
inline constexpr std::array<const char*, 4> kTabNames{"Connect", "Files", "Usage", "Settings"};

// What the application needs of the UI frame around it.
struct WindowContext {
    // Shared with every background producer; its hook reaches the event loop.
    RepaintWakerHandle waker;
    // The instants of the frame (traffic samples, fades).
    std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::system_clock();
    // The desktop's attention request at the informational level.
    std::function<void()> request_attention;
    // A repaint after `delay`, for timed views (fades).
    std::function<void(std::chrono::milliseconds delay)> repaint_after;
    // Whether the desktop shows the dark variant.
    bool dark_theme = false;
    // Whether the window may animate: it has input focus and is not
    // minimised.
    bool animations_allowed = true;
    // The desktop's file chooser (the Files tab's "Choose file…").
    files::picker::FileChooser file_chooser;
};

// The Home runtime a Home host start runs with; empty until the Home host
// set-up fills it.
struct HomeHostRuntimeSlot {
    std::mutex mutex;
    home_runtime::HomeRuntimePtr runtime;
};

struct WindowService {
    // The "mesh-vpn" runtime, the status hub and the controller slot, stopped
    // in order when the window goes.
    std::unique_ptr<service::runtime_holder::ServiceRuntimeHolder> runtime;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<service::controller::VpnControllerState> controller;
    std::shared_ptr<sharing::SharingState> sharing;
    std::shared_ptr<HomeHostRuntimeSlot> home_host = std::make_shared<HomeHostRuntimeSlot>();
    // The pairing host of the Home runtime the last Home host start took
    // (none after a start in another role): the window's "Add device" opens
    // its invitations.
    std::shared_ptr<mesh_vpn::pairing::host::PairingHost> home_host_pairing;
    // The steps every VPN run started from the window takes; the program's
    // own unless a test gives its own.
    service::controller::ControllerVpnSteps run_steps;
};

struct PairingRuntime {
    // "korvane-pairing": 2 workers, at most 2 blocking threads.
    std::unique_ptr<platform::runtime::Runtime> runtime;
    // Non-zero while a pairing task of that generation runs (the add-home
    // dialog's active task cell).
    std::shared_ptr<std::atomic<std::uint64_t>> active_task = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The add-home dialog, made with the runtime.
    std::unique_ptr<home_pairing::DesktopPairing> dialog;
    // A Home host's "Add device", made with the runtime.
    std::unique_ptr<home_host::AddDeviceAction> add_device;
};

using files::FilesViewState;

// The account service's pages the onboarding banner links to (settings of
// the build; a page that is not an https address, or http on this
// computer, is never opened).
struct AccountPages {
    std::string sign_up;
    std::string log_in;
};

struct TabFade {
    std::optional<platform::runtime::Instant> started;
    float from_opacity = 1.0F;
    std::uint8_t tab = 0;
};

struct DesktopApp {
    PairingRuntime pairing;
    FilesViewState files_view;
    std::shared_ptr<const sharing::SharingView> sharing_snapshot;
    WindowService service;
    std::filesystem::path config_path;
    config::ConfigForm config;
    std::string notice;
    std::string identity_key_text;
    TrafficHistory traffic_history;
    connections::ConnectionCatalog connections;
    IdentitiesView identities;
    std::optional<connections::SavedHome> pending_approved_home;
    // The files dropped onto the window since the last frame; the topmost
    // modal that wants them takes them, the views under it see none.
    std::vector<std::filesystem::path> dropped_files;
    std::optional<PasswordPrompt> password_prompt;
    std::optional<std::string> connecting_home_id;
    TabFade tab_fade;
    // The connection card's relay ring; made with the application state.
    std::unique_ptr<relay_ring::RelayRing> relay_ring;
    bool reduce_motion = false;
    // 0 while the onboarding banner may show, 1 once the user dismissed it
    // (for this run of the window only).
    std::uint8_t onboarding_state = 0;
    AccountPages account_pages;
    std::uint8_t tab = 0;

    // This frame's status snapshot and whether the VPN is busy (phases 1-3).
    telemetry::StatusSnapshot status;
    bool busy = false;
    bool dark_theme = false;
    // Both variants' styles and this frame's palette.
    theme::ThemeStyles styles;
    theme::Palette palette = theme::light_palette();
    WidgetRegistry widgets;
    std::uint64_t frames = 0;
    // The recovery area's content height of the last frame, which sizes it
    // in this one.
    float recovery_height = 0;
};

// Builds the application state; the error is the failure's text. Nothing
// is written to disk.
std::expected<std::unique_ptr<DesktopApp>, std::string> create_desktop_app(const WindowContext& context,
                                                                           const std::filesystem::path& config_path);

// Frame step 1: the desktop's variant, its palette and its style.
void apply_frame_theme(DesktopApp& app, const WindowContext& context);

// Frame steps 1 to 5, before any panel: the theme, the status snapshot
// (and whether the VPN is busy), the traffic sample, the sharing snapshot
// and the attention request for a new incoming offer. The window's frame
// (`ui::frame::update_frame`) draws the panels after it.
void begin_frame(DesktopApp& app, const WindowContext& context);

// Frame step 5 on its own: remembers the offers waiting for this device's
// answer and tells whether one of them is new.
using files::watch_incoming_offers;

}  // namespace korvane::mesh_vpn::ui::window
