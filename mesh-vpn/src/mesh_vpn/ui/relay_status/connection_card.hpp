// The connection card of the Connect tab: the current Home's name with its
// status line as hover text, the relay ring with the round connect button
// in its middle, the progress circle around it and two short notes. The
// card reads one frame's state and returns at most one action, which the
// control layer carries out. The rules (which button, which icon, which
// progress) are plain functions so that they can be checked apart from
// the drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/ui/connections/storage/saved_home.hpp"
#include "mesh_vpn/ui/relay_ring/relay_ring_model.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"
#include "mesh_vpn/ui/widgets/icons.hpp"
#include "mesh_vpn/ui/widgets/widget_registry.hpp"
#include "mesh_vpn/ui/widgets/window_actions.hpp"

namespace korvane::mesh_vpn::ui::relay_status {

inline constexpr float kConnectButtonSize = 64;
inline constexpr double kProgressSeconds = 0.65;
inline constexpr double kSpinnerTurnSeconds = 1.8;
inline constexpr std::chrono::milliseconds kRingRepaint{16};
inline constexpr std::string_view kHomeNetworkNote =
    "On your home network. Home access isn't needed here. File sharing stays on.";
inline constexpr std::string_view kFinishPairingNote = "Finish pairing before connecting.";

// A Home's connection mode: 0 home network only, 1 home internet, 2
// standard VPN (no Home client settings).
std::uint8_t home_connection_mode(const connections::SavedHome& home);

struct ModeTexts {
    std::string_view action;
    std::string_view connected;
};
ModeTexts mode_texts(std::uint8_t mode);

// The card's status line for a phase (0 idle, 1 starting, 2 running, 3
// stopping, 4 failed) and relay count: "Connecting · Connect to home", the
// connected text itself while running with relays, "The connection
// stopped" after a failure.
std::string connection_status_text(std::uint8_t phase, std::uint64_t relay_count, std::string_view action_text,
                                   std::string_view connected_text);

struct ConnectButtonInput {
    std::uint8_t phase = 0;
    std::uint64_t relay_count = 0;
    bool busy = false;
    bool has_home = false;
    bool pairing_running = false;
    bool approved_pending = false;
};
struct ConnectButtonLook {
    bool enabled = false;
    std::string_view tooltip;
    widgets::IconKind icon = widgets::IconKind::Power;
    // What a click asks for.
    window::CardAction action;
};
ConnectButtonLook connect_button_look(const ConnectButtonInput& input);

// Where the progress circle heads: 1 fully connected, 2/3 or 1/3 while
// changing with and without relays, 0 idle, failed or stopping; and whether
// it is shown (fully connected or changing).
struct ProgressTarget {
    float progress = 0;
    bool visible = false;
    // Phases 1 and 3, or running without relays.
    bool changing = false;
};
ProgressTarget progress_target(std::uint8_t phase, std::uint64_t relay_count);

// A value that moves towards its target linearly over a duration, as the
// window's animations do; the card keeps two (progress and visibility) in
// the UI library's state storage under "connection_progress" and
// "connection_progress_visibility".
struct AnimatedValue {
    float from = 0;
    float target = 0;
    double started = 0;
    bool set = false;
};
// The value at `now` after heading for `target`; `duration` 0 jumps.
float animate_value(AnimatedValue& value, float target, double now, double duration);

struct CardInputs {
    widgets::WidgetRegistry& widgets;
    const theme::Palette& palette;
    const connections::SavedHome* home = nullptr;
    std::uint8_t phase = 0;
    std::uint64_t relay_count = 0;
    bool routes_suspended = false;
    relay_ring::RelayRing& ring;
    bool reduce_motion = false;
    bool animations_allowed = true;
    bool busy = false;
    bool pairing_running = false;
    bool approved_pending = false;
    // Seconds on the frame clock.
    double now = 0;
    std::function<void(std::chrono::milliseconds)> repaint_after;
};

// The round button: a circle at most 64 wide in `size` × `size`, its icon,
// its tooltip (or `hover_text` when given); true when clicked.
bool draw_connect_button(widgets::WidgetRegistry& widgets, const theme::Palette& palette, const ConnectButtonLook& look,
                         bool busy, float size, std::string_view hover_text = {});

std::optional<window::CardAction> draw_connection_card(const CardInputs& inputs);

}  // namespace korvane::mesh_vpn::ui::relay_status
