// The relay ring's geometry and its cache, the colour rules, and one frame
// painted on a real ImGui context without a display.
#include "mesh_vpn/ui/connection/relay_ring.hpp"

#include "ui/support/headless_imgui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace korvane::mesh_vpn::ui::connection {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Measures the direction of a point around the origin, from -π to π. It suits the cached arc
// points because they lie on a unit circle, not at screen positions.
float angle_of(ImVec2 p) {
    return std::atan2(p.y, p.x);
}

TEST(RelayRing, GeometryForOneTwoManyAndPastFiveHundredTwelveRelays) {
    const struct {
        // The gap is the smaller of 0.055 and 22% of one relay's share, and the points are 512
        // divided by the count but at least 3. For 40 relays that is about 0.0346 and 12; for 513
        // the division gives 0, so 3 applies.
        std::size_t relays;
        float gap;
        std::size_t points;
    } rows[] = {
        {1, 0.0F, 512},
        {2, 0.055F, 256},
        {3, 0.055F, 170},
        {40, 0.22F * 6.2831855F / 40, 12},
        {512, 0.22F * 6.2831855F / 512, 3},
        {513, 0.22F * 6.2831855F / 513, 3},
        {600, 0.22F * 6.2831855F / 600, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.relays);
        EXPECT_FLOAT_EQ(ring_arc_gap(row.relays), row.gap);
        EXPECT_EQ(ring_arc_points(row.relays), row.points);
        RingGeometry geometry;
        // The geometry is new in every row, so the rebuild must report true.
        ASSERT_TRUE(rebuild_ring_geometry(geometry, {0, 0, 200, 200}, row.relays));
        ASSERT_EQ(geometry.arcs.size(), row.relays);
        for (const auto& arc : geometry.arcs)
            EXPECT_EQ(arc.size(), row.points);
        // Each arc starts half a gap after its share's start and sweeps the
        // share less the gap.
        const float step = 6.2831855F / static_cast<float>(row.relays);
        // The last arc has the largest offset. With 3 relays it starts at 2 × 2.0944 - 1.5708 +
        // 0.0275 = 2.6455 and sweeps 2.0394.
        const std::size_t last = row.relays - 1;
        EXPECT_FLOAT_EQ(ring_arc(last, row.relays).start, static_cast<float>(last) * step - kPi / 2 + row.gap / 2);
        EXPECT_FLOAT_EQ(ring_arc(last, row.relays).sweep, step - row.gap);
    }

    // One relay: a whole turn from the top, no gap.
    EXPECT_FLOAT_EQ(ring_arc(0, 1).start, -kPi / 2);
    EXPECT_FLOAT_EQ(ring_arc(0, 1).sweep, 6.2831855F);
    RingGeometry one;
    rebuild_ring_geometry(one, {0, 0, 100, 100}, 1);
    // Front and back both lie at the top, so the single arc closes on itself. The back point is a
    // full turn away and gets a wider tolerance.
    EXPECT_NEAR(one.arcs[0].front().x, 0, 1e-6);
    EXPECT_NEAR(one.arcs[0].front().y, -1, 1e-6);
    EXPECT_NEAR(one.arcs[0].back().y, -1, 1e-5);

    // Two relays: each sweeps π − 0.055; the first ends 0.0275 before the
    // bottom, the second starts 0.0275 after it.
    RingGeometry two;
    rebuild_ring_geometry(two, {0, 0, 100, 100}, 2);
    EXPECT_FLOAT_EQ(ring_arc(0, 2).sweep, kPi - 0.055F);
    EXPECT_NEAR(angle_of(two.arcs[0].front()), -kPi / 2 + 0.0275F, 1e-5);
    EXPECT_NEAR(angle_of(two.arcs[0].back()), kPi / 2 - 0.0275F, 1e-5);
    EXPECT_NEAR(angle_of(two.arcs[1].front()), kPi / 2 + 0.0275F, 1e-5);
}

// The cache remembers the last rectangle and count; the return value tells whether the arcs were
// computed anew, and rebuilds counts those times.
TEST(RelayRing, TheCacheRebuildsOnlyWhenTheRectangleOrCountChanges) {
    RingGeometry geometry;
    const RingRect rect{10, 20, 210, 220};
    EXPECT_TRUE(rebuild_ring_geometry(geometry, rect, 3));
    EXPECT_FALSE(rebuild_ring_geometry(geometry, rect, 3));
    EXPECT_FALSE(rebuild_ring_geometry(geometry, rect, 3));
    EXPECT_EQ(geometry.rebuilds, 1u);
    // Less than a pixel, still a change.
    RingRect nudged = rect;
    // nextafter gives the very next float above x1, so this fails if rectangles are compared with
    // a tolerance or after rounding.
    nudged.x1 = std::nextafter(rect.x1, 1000.0F);
    EXPECT_TRUE(rebuild_ring_geometry(geometry, nudged, 3));
    EXPECT_TRUE(rebuild_ring_geometry(geometry, nudged, 4));
    EXPECT_FALSE(rebuild_ring_geometry(geometry, nudged, 4));
    EXPECT_TRUE(rebuild_ring_geometry(geometry, rect, 4));
    // The four are the first build, the nudged edge, the change to 4 relays and the return to the
    // first rectangle.
    EXPECT_EQ(geometry.rebuilds, 4u);
    // No relays is a ring of its own, built once.
    EXPECT_TRUE(rebuild_ring_geometry(geometry, rect, 0));
    // An empty arc list must not be mistaken for a cache that was never filled, or an empty ring
    // would be rebuilt every frame.
    EXPECT_FALSE(rebuild_ring_geometry(geometry, rect, 0));
    EXPECT_TRUE(geometry.arcs.empty());
}

TEST(RelayRing, ColoursFollowTheStateTheTransitionAndTheIdleDimming) {
    const RingPalette palette{IM_COL32(1, 1, 1, 255), IM_COL32(10, 0, 0, 255), IM_COL32(0, 20, 0, 255),
                              IM_COL32(0, 0, 30, 255), IM_COL32(40, 40, 40, 255)};
    EXPECT_EQ(ring_state_colour(palette, 0), palette[0]);
    for (std::uint8_t s = 1; s <= 4; ++s)
        EXPECT_EQ(ring_state_colour(palette, s), palette[s]);
    // States past the palette's five entries fall back to entry 0 instead of indexing beyond it.
    EXPECT_EQ(ring_state_colour(palette, 5), palette[0]);
    EXPECT_EQ(ring_state_colour(palette, 255), palette[0]);

    EXPECT_FLOAT_EQ(ring_transition_weight(0), 0);
    // The weight reaches one half midway through 0.65 and is held between 0 and 1 outside that
    // span, including for a change time that lies ahead of now.
    EXPECT_FLOAT_EQ(ring_transition_weight(0.325), 0.5F);
    EXPECT_FLOAT_EQ(ring_transition_weight(0.65), 1);
    EXPECT_FLOAT_EQ(ring_transition_weight(5), 1);
    EXPECT_FLOAT_EQ(ring_transition_weight(-1), 0);

    // Scaling touches red, green and blue but not alpha: 200, 100, 20 times 0.45 gives 90, 45, 9,
    // and the next check keeps an alpha of 128.
    EXPECT_EQ(scale_colour(IM_COL32(200, 100, 20, 255), 0.45F), IM_COL32(90, 45, 9, 255));
    EXPECT_EQ(scale_colour(IM_COL32(200, 100, 20, 128), 0.95F), IM_COL32(190, 95, 19, 128));
}

TEST(RelayRing, RelaysComeFromTheSharedListsCopy) {
    telemetry::RelayRingSnapshot snapshot{7, {{1500, IM_COL32(1, 2, 3, 255), 2, {}}, {0, 0, 0, {}}}};
    const auto relays = ring_relays(snapshot);
    ASSERT_EQ(relays.size(), 2u);
    // The snapshot's 1500 comes out as 1.5, a thousandth of the stored number.
    EXPECT_DOUBLE_EQ(relays[0].changed_at, 1.5);
    EXPECT_EQ(relays[0].previous_colour, IM_COL32(1, 2, 3, 255));
    EXPECT_EQ(relays[0].state, 2);
    EXPECT_FLOAT_EQ(relays[1].phase, 0.5F);
}

TEST(RelayRing, OneFramePaintsTheDiscTrackAndArcsAndReducedMotionDrawsLess) {
    test_support::HeadlessImGui imgui(300, 300);
    RingGeometry geometry;
    rebuild_ring_geometry(geometry, {50, 50, 250, 250}, 2);
    const std::vector<RingRelay> relays{{0, 0, 1, 0, 0.1F}, {0, 0, 3, 0.5F, 0.1F}};
    const RingPalette palette = ring_palette(theme::light_palette());
    std::size_t moving = 0;
    std::size_t still = 0;
    for (const bool reduce : {false, true}) {
        imgui.frame([&] {
            ImDrawList& painter = *ImGui::GetForegroundDrawList();
            // The difference in vertex count measures what this one call added to the draw list.
            const int before = painter.VtxBuffer.Size;
            // A third relay past the cached arcs is not drawn.
            std::vector<RingRelay> three = relays;
            three.push_back({0, 0, 2, 0, 0});
            draw_relay_ring(painter, geometry, three, palette,
                            {.now = 10,
                             .animation_clock = 1.25F,
                             .reduce_motion = reduce,
                             .disc_colour = IM_COL32(240, 240, 240, 255),
                             .track_colour = IM_COL32(200, 200, 200, 255)});
            (reduce ? still : moving) = static_cast<std::size_t>(painter.VtxBuffer.Size - before);
        });
    }
    // Without this check the comparison below would also pass if reduced motion painted nothing at
    // all.
    EXPECT_GT(still, 0u);
    // Motion adds the two dots.
    EXPECT_GT(moving, still);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connection
