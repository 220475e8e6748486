/*
 * Computes the ring's arcs as points on a unit circle and paints them, scaled to the rectangle,
 * into an ImGui draw list. rebuild_ring_geometry must run before draw_relay_ring, which takes both
 * the rectangle and the arcs from the cached geometry. Relays and arcs are matched by index, so
 * the snapshot's order decides each relay's place. Colours, pulse and dots are worked out anew on
 * each draw from the frame's two clocks, and only the points are kept.
 */
#include "mesh_vpn/ui/connection/relay_ring.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvane::mesh_vpn::ui::connection {

namespace {

constexpr float kQuarterTurn = std::numbers::pi_v<float> / 2;
// The radii and the thickness are fractions of the rectangle's width. At width 100 the disc ends
// at 33.4 and the ring's inner edge lies at 41.6 - 2.5 = 39.1, which leaves a clear band between
// them.
constexpr float kRingRadius = 0.416F;
constexpr float kDiscRadius = 0.334F;
constexpr float kRingThickness = 0.05F;

ImVec2 unit_point(float angle) {
    return ImVec2(std::cos(angle), std::sin(angle));
}

const std::vector<ImVec2>& background_outline() {
    // Built on first use and shared from then on. Dividing by size - 1 puts the last point a full
    // turn from the first, so the polyline closes without a closed flag.
    static const std::vector<ImVec2> outline = [] {
        std::vector<ImVec2> points(kRingBackgroundPoints);
        for (std::size_t k = 0; k < points.size(); ++k)
            points[k] = unit_point(kRingTurn * static_cast<float>(k) / static_cast<float>(points.size() - 1));
        return points;
    }();
    return outline;
}

// The unit points of `arc` scaled by `radius` about `centre`.
void mesh_points(std::span<const ImVec2> unit, ImVec2 centre, float radius, std::vector<ImVec2>& out) {
    out.resize(unit.size());
    for (std::size_t k = 0; k < unit.size(); ++k)
        out[k] = ImVec2(centre.x + unit[k].x * radius, centre.y + unit[k].y * radius);
}

float fraction(float value) {
    // Rounding down rather than towards zero keeps negative input in range too: -0.25 becomes
    // 0.75.
    return value - std::floor(value);
}

}  // namespace

float ring_arc_gap(std::size_t relays) {
    if (relays <= 1) return 0;
    const float step = kRingTurn / static_cast<float>(relays);
    // The 0.055 cap holds up to 25 relays; from 26 on the gap is 22% of the step, so it shrinks
    // along with the arcs and never swallows them.
    return std::min(0.22F * step, 0.055F);
}

RingArc ring_arc(std::size_t index, std::size_t relays) {
    const float step = kRingTurn / static_cast<float>(std::max<std::size_t>(relays, 1));
    const float gap = ring_arc_gap(relays);
    // Half the gap is left at each end of the step. For index 1 of 4, the step is 1.571 and the
    // gap 0.055, so the arc starts at 0.0275 and sweeps 1.516.
    return {static_cast<float>(index) * step - kQuarterTurn + gap / 2, step - gap};
}

std::size_t ring_arc_points(std::size_t relays) {
    const std::size_t share = relays == 0 ? 512 : 512 / relays;
    // Four relays get 128 points each; 200 would get 2 and are raised to 3. The minimum also keeps
    // the `points - 1` divisor in rebuild_ring_geometry above zero.
    return std::max<std::size_t>(3, share);
}

bool rebuild_ring_geometry(RingGeometry& geometry, RingRect rect, std::size_t relays) {
    // `built` makes the first call go through even when the rectangle and count equal the defaults
    // of a fresh geometry.
    if (geometry.built && geometry.rect == rect && geometry.relays == relays) return false;
    geometry.rect = rect;
    geometry.relays = relays;
    geometry.arcs.assign(relays, {});
    const std::size_t points = ring_arc_points(relays);
    for (std::size_t i = 0; i < relays; ++i) {
        const RingArc arc = ring_arc(i, relays);
        auto& out = geometry.arcs[i];
        out.resize(points);
        for (std::size_t k = 0; k < points; ++k)
            out[k] = unit_point(arc.start + arc.sweep * static_cast<float>(k) / static_cast<float>(points - 1));
    }
    geometry.built = true;
    ++geometry.rebuilds;
    return true;
}

std::vector<RingRelay> ring_relays(const telemetry::RelayRingSnapshot& snapshot) {
    std::vector<RingRelay> relays;
    relays.reserve(snapshot.entries.size());
    const auto count = static_cast<float>(std::max<std::size_t>(snapshot.entries.size(), 1));
    for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
        const auto& entry = snapshot.entries[i];
        // Four relays start their dots at 0, 0.25, 0.5 and 0.75 of a turn; at 0.05 turns per
        // second a lap takes 20 seconds. The time is widened to double before dividing, which
        // keeps the milliseconds.
        relays.push_back({static_cast<double>(entry.changed_at_ms) / 1000.0, entry.previous_colour, entry.state,
                          static_cast<float>(i) / count, 0.05F});
    }
    return relays;
}

RingPalette ring_palette(const theme::Palette& p) {
    // The order is the mapping: ring_state_colour uses the state itself as the index.
    return {p.text_muted, p.accent, p.success, p.warning, p.danger};
}

Color32 ring_state_colour(const RingPalette& palette, std::uint8_t state) {
    return state >= 1 && state <= 4 ? palette[state] : palette[0];
}

float ring_transition_weight(double elapsed_seconds) {
    // A change stamped later than `now` clamps to 0 and shows the previous colour. A quarter of
    // the way through, q = 0.25 gives a weight of 0.156.
    const float q = std::clamp(static_cast<float>(elapsed_seconds / kRingTransitionSeconds), 0.0F, 1.0F);
    return (3 - 2 * q) * q * q;
}

Color32 scale_colour(Color32 colour, float factor) {
    const auto channel = [&](int shift) {
        const auto value = static_cast<float>((colour >> shift) & 0xFF);
        // Rounded, then clamped before the shift, so a factor above 1 saturates at 255 instead of
        // spilling into the next channel.
        return static_cast<Color32>(std::clamp(std::lround(value * factor), 0L, 255L)) << shift;
    };
    return channel(IM_COL32_R_SHIFT) | channel(IM_COL32_G_SHIFT) | channel(IM_COL32_B_SHIFT) |
           (colour & IM_COL32_A_MASK);
}

void draw_relay_ring(ImDrawList& painter, const RingGeometry& geometry, std::span<const RingRelay> relays,
                     const RingPalette& palette, const RingFrame& frame) {
    const RingRect& r = geometry.rect;
    const float w = r.x1 - r.x0;
    if (w <= 0) return;
    const ImVec2 centre((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    const float radius = kRingRadius * w;
    const float thickness = std::max(2.0F, kRingThickness * w);

    painter.AddCircleFilled(centre, kDiscRadius * w, theme::straight_alpha(scale_colour(frame.disc_colour, 0.95F)),
                            kRingDiscSegments);
    painter.AddCircle(centre, kDiscRadius * w, theme::straight_alpha(scale_colour(frame.disc_colour, 0.70F)),
                      kRingDiscSegments, 1.5F);

    // One buffer serves the track and then each arc; AddPolyline has turned the points into
    // vertices by the time it returns, so the next mesh_points may overwrite them.
    thread_local std::vector<ImVec2> points;
    mesh_points(background_outline(), centre, radius, points);
    painter.AddPolyline(points.data(), static_cast<int>(points.size()), theme::straight_alpha(frame.track_colour), 0,
                        thickness);

    // The relay list and the cached arcs may differ in length, for instance when the list changed
    // after the last rebuild; the surplus on either side is left out.
    const std::size_t count = std::min(relays.size(), geometry.arcs.size());
    for (std::size_t i = 0; i < count; ++i) {
        const RingRelay& relay = relays[i];
        Color32 colour = ring_state_colour(palette, relay.state);
        // Independent of `reduce_motion`: colour fades still run when the pulse and the dots are
        // stopped.
        if (frame.transitions) {
            const float weight = ring_transition_weight(frame.now - relay.changed_at);
            colour = theme::lerp_color32(relay.previous_colour, colour, weight);
        }
        // Dimmed after the blend, so a relay that has just entered state 0 drops to 45% brightness
        // at once while its hue is still fading.
        if (relay.state == 0) colour = scale_colour(colour, 0.45F);
        const bool moving = !frame.reduce_motion && relay.state != 0;
        if (moving) {
            // A gentle brightening that runs round with the clock.
            const float pulse = fraction(static_cast<float>(i) * 0.173F + frame.animation_clock);
            const float lift = 0.12F * (0.5F + 0.5F * std::sin(kRingTurn * pulse));
            colour = theme::lerp_color32(colour, IM_COL32(255, 255, 255, 255), lift);
        }
        mesh_points(geometry.arcs[i], centre, radius, points);
        painter.AddPolyline(points.data(), static_cast<int>(points.size()), theme::straight_alpha(colour), 0,
                            thickness);
        if (moving) {
            const float angle = fraction(relay.phase + relay.speed * frame.animation_clock) * kRingTurn - kQuarterTurn;
            const ImVec2 at(centre.x + std::cos(angle) * radius, centre.y + std::sin(angle) * radius);
            painter.AddCircleFilled(at, thickness * 0.35F, theme::straight_alpha(IM_COL32(255, 255, 255, 230)), 12);
        }
    }
}

}  // namespace korvane::mesh_vpn::ui::connection
