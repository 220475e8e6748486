// The relay ring of the connection card: one arc per relay the connection
// uses around a central disc, each coloured by that relay's state, with a
// moving pulse and a travelling dot while motion is allowed. The arcs'
// points are built once per change of the ring's rectangle or relay count;
// each frame only recolours and re-meshes them.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh_vpn/telemetry/relay_ring_list.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"

namespace korvane::mesh_vpn::ui::connection {

using theme::Color32;

inline constexpr float kRingTurn = 6.2831855F;
inline constexpr float kRingTransitionSeconds = 0.65F;
inline constexpr std::size_t kRingBackgroundPoints = 385;
inline constexpr int kRingDiscSegments = 96;

struct RingRect {
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
    friend bool operator==(const RingRect&, const RingRect&) = default;
};

// One relay's arc on the unit circle: where it starts and how far it
// sweeps (radians, clockwise on screen from the top at −π/2).
struct RingArc {
    float start = 0;
    float sweep = 0;
};
// 0 for one relay, otherwise min(0.22 × step, 0.055).
float ring_arc_gap(std::size_t relays);
RingArc ring_arc(std::size_t index, std::size_t relays);
// max(3, 512 / relays), 512 / relays counting as 0 above 512 relays.
std::size_t ring_arc_points(std::size_t relays);

// The cached arcs: unit-circle points per relay, for `rect` and `relays`.
struct RingGeometry {
    RingRect rect;
    std::size_t relays = 0;
    std::vector<std::vector<ImVec2>> arcs;
    std::uint64_t rebuilds = 0;
    bool built = false;
};

// Rebuilds the arcs when the rectangle or the count differs from the cached
// ones (compared exactly); true when it rebuilt them.
bool rebuild_ring_geometry(RingGeometry& geometry, RingRect rect, std::size_t relays);

// A relay as the painter reads it.
struct RingRelay {
    // Seconds on the clock `RingFrame::now` reads.
    double changed_at = 0;
    Color32 previous_colour = 0;
    std::uint8_t state = 0;
    // The travelling dot's place (turns) and speed (turns per second).
    float phase = 0;
    float speed = 0;
};

// The painter's relays from the shared list's copy: seconds from its
// milliseconds, the dots spread evenly around the ring.
std::vector<RingRelay> ring_relays(const telemetry::RelayRingSnapshot& snapshot);

// One colour per state 1 to 4 and one (index 0) for state 0 and any other.
using RingPalette = std::array<Color32, 5>;
RingPalette ring_palette(const theme::Palette& palette);
Color32 ring_state_colour(const RingPalette& palette, std::uint8_t state);

// Smoothstep (3 − 2q)·q² with q = min(elapsed / 0.65 s, 1).
float ring_transition_weight(double elapsed_seconds);
// The colour's channels (not its alpha) scaled by `factor`.
Color32 scale_colour(Color32 colour, float factor);

struct RingFrame {
    double now = 0;
    // The pulse's clock (seconds).
    float animation_clock = 0;
    bool transitions = true;
    bool reduce_motion = false;
    Color32 disc_colour = 0;
    Color32 track_colour = 0;
};

// Paints the ring into `rect` from the cached arcs (at most one arc per
// cached relay).
void draw_relay_ring(ImDrawList& painter, const RingGeometry& geometry, std::span<const RingRelay> relays,
                     const RingPalette& palette, const RingFrame& frame);

}  // namespace korvane::mesh_vpn::ui::connection
