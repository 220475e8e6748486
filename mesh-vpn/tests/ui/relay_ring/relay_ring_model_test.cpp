// The relay ring's model: the shared slot table, publishing the service's
// phase and relay count into it, the fades and summary of a refresh, the
// animation window, the shaded meshes and the pointer's hit test.
#include "mesh_vpn/ui/relay_ring/relay_ring_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace korvane::mesh_vpn::ui::relay_ring {
namespace {

// The tests drive a ring through the steps a frame takes. sync_relay_ring writes the phase and
// relay count into the slot table, refresh_relay_ring copies the table into ring->relays and the
// summary, and relay_ring_animation with update_ring_mesh turns that list into a mesh for a given
// moment. A sync alone does not change the relay list, so tests that look at fades or meshes
// refresh first. Times are plain seconds passed in by the test, with no clock involved, which lets
// a case sit exactly halfway through a fade. Poisoning the table stands for the failure case, and
// sync and refresh both report it as an error.
constexpr float kPi = std::numbers::pi_v<float>;

// value() throws on a poisoned table, so this helper is only for tests whose table still works.
std::vector<RelaySlot> slots_of(const RelayRing& ring) {
    return ring.table->copy().value().first;
}

std::vector<std::uint8_t> states_of(const RelayRing& ring) {
    std::vector<std::uint8_t> states;
    for (const auto& slot : slots_of(ring))
        states.push_back(slot.state);
    return states;
}

TEST(RelaySlotTable, ChangesCountGenerationsAndRepaintsAndRemovalSwapsTheLastSlotIn) {
    int repaints = 0;
    // The callback is the table's repaint request. Counting its calls shows that repaints go hand
    // in hand with generations.
    RelaySlotTable table([&] { ++repaints; });
    EXPECT_EQ(set_slot(table, 7, Connected), SlotResult::Ok);
    EXPECT_EQ(set_slot(table, 8, Connected), SlotResult::Ok);
    EXPECT_EQ(set_slot(table, 9, Degraded), SlotResult::Ok);
    EXPECT_EQ(table.generation(), 3U);
    // The same state again changes nothing and asks for nothing.
    EXPECT_EQ(set_slot(table, 8, Connected), SlotResult::Ok);
    EXPECT_EQ(table.generation(), 3U);
    EXPECT_EQ(repaints, 3);
    // Key 7 sits in place 0 of [7, 8, 9], so the last slot, 9, moves there and the order becomes
    // [9, 8]. The second removal finds nothing and leaves the generation at 4.
    EXPECT_EQ(remove_slot(table, 7), RemoveResult::Removed);
    EXPECT_EQ(remove_slot(table, 7), RemoveResult::Absent);
    const auto [slots, generation] = table.copy().value();
    ASSERT_EQ(slots.size(), 2U);
    EXPECT_EQ(slots[0].key, 9U);
    EXPECT_EQ(slots[1].key, 8U);
    EXPECT_EQ(generation, 4U);
    // The moved slot's index follows it.
    EXPECT_EQ(set_slot(table, 9, Failed), SlotResult::Ok);
    EXPECT_EQ(table.copy()->first[0].state, Failed);

    // Two slots remain, and keys 100 to 225 add 126 more, which fills the table to its 128.
    for (std::uint64_t key = 100; key < 226; ++key)
        ASSERT_EQ(set_slot(table, key, Connected), SlotResult::Ok);
    // A full table refuses a new key but still updates a key it already holds.
    EXPECT_EQ(set_slot(table, 500, Connected), SlotResult::Full);
    EXPECT_EQ(set_slot(table, 100, Degraded), SlotResult::Ok);

    // After poisoning, writes, removals and copies all fail, each in its own return type, even for
    // key 100, which is in the table.
    table.poison();
    EXPECT_EQ(set_slot(table, 1, Connected), SlotResult::Poisoned);
    EXPECT_EQ(remove_slot(table, 100), RemoveResult::Poisoned);
    EXPECT_FALSE(table.copy());
}

TEST(RelayRingPublishing, FollowsThePhaseAndRelayCount) {
    struct Step {
        std::uint8_t phase;
        std::uint64_t relays;
        std::vector<std::uint8_t> states;
    };
    // Phases 1 and 2 give one connected slot per relay, and phase 3 shows the same relays as
    // degraded. Phases 0 and 4 empty the table whatever the count says. A count of 200 is cut to
    // 128 slots and is not an error.
    const std::vector<Step> steps = {
        {1, 0, {}},
        {1, 1, {Connected}},
        {1, 2, {Connected, Connected}},
        {1, 3, {Connected, Connected, Connected}},
        {2, 3, {Connected, Connected, Connected}},
        {3, 3, {Degraded, Degraded, Degraded}},
        {0, 3, {}},
        {2, 2, {Connected, Connected}},
        {4, 2, {}},
        {2, 200, std::vector<std::uint8_t>(128, Connected)},
        {2, 1, {Connected}},
    };
    // One ring goes through all the steps, so each row also tests the change from the row before
    // it: slots are added, restated and removed, as in the drop from 128 relays to 1.
    auto ring = new_relay_ring({}, 0);
    const auto& palette = theme::light_palette();
    for (const auto& step : steps) {
        ASSERT_TRUE(sync_relay_ring(*ring, step.phase, step.relays, palette, false));
        EXPECT_EQ(states_of(*ring), step.states) << int(step.phase) << " with " << step.relays;
    }
    // Keys are the slots' places, 0 up.
    ASSERT_TRUE(sync_relay_ring(*ring, 1, 3, palette, false));
    std::vector<std::uint64_t> keys;
    for (const auto& slot : slots_of(*ring))
        keys.push_back(slot.key);
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2}));
    // Unchanged inputs publish nothing.
    const auto generation = ring->table->generation();
    // The generation must stay put here, because a new one would ask for a repaint although
    // nothing on screen differs.
    ASSERT_TRUE(sync_relay_ring(*ring, 1, 3, palette, false));
    EXPECT_EQ(ring->table->generation(), generation);

    ring->table->poison();
    // The count goes from 3 to 4, so this sync has something to write and meets the poisoned
    // table.
    EXPECT_EQ(sync_relay_ring(*ring, 2, 4, palette, false).error(), "relay ring update state is poisoned");
    EXPECT_EQ(ring_capacity_text(), "relay ring capacity of 128 exceeded");
}

TEST(RelayRingRefresh, FadesEachChangeOverItsTimeAndSummarisesTheStates) {
    auto ring = new_relay_ring({}, 0);
    const auto& palette = theme::light_palette();
    EXPECT_EQ(ring->summary, "Relay connection status");
    ASSERT_TRUE(sync_relay_ring(*ring, 1, 1, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 10.0));
    ASSERT_EQ(ring->relays.size(), 1U);
    // A copy, so the colour checks below keep reading this fade after later refreshes replace the
    // list.
    const ModelRelay relay = ring->relays[0];
    EXPECT_EQ(relay.from_colour, palette.border);
    // smoothstep(0.5) is one half.
    EXPECT_EQ(relay_colour_at(ring->colours, relay, 10.0), palette.border);
    // The fade to connected takes 0.65 s from the refresh at 10.0, so 10.325 is its middle and
    // 10.65 its end. Later times hold the final colour.
    EXPECT_EQ(relay_colour_at(ring->colours, relay, 10.325), theme::lerp_color32(palette.border, palette.accent, 0.5F));
    EXPECT_EQ(relay_colour_at(ring->colours, relay, 10.65), palette.accent);
    EXPECT_EQ(relay_colour_at(ring->colours, relay, 99.0), palette.accent);

    // Halfway through the fade the relay turns degraded: the new fade starts
    // from what it showed then.
    ASSERT_TRUE(sync_relay_ring(*ring, 3, 1, palette, false));
    // The fade starts at the time given to the refresh that first sees the change, not at the
    // sync, which takes no time at all.
    ASSERT_TRUE(refresh_relay_ring(*ring, 10.325));
    EXPECT_EQ(ring->relays[0].from_colour, theme::lerp_color32(palette.border, palette.accent, 0.5F));
    EXPECT_EQ(ring->relays[0].changed_at, 10.325);
    // This is 0.675 s after the change, when the fade to degraded has ended.
    EXPECT_EQ(relay_colour_at(ring->colours, ring->relays[0], 11.0), palette.warning);

    // The one degraded relay turns connected and two new ones join it, so all three count as
    // active.
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 3, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 12.0));
    EXPECT_EQ(ring->summary, "Relay connection status: 3 connected, 0 connecting, 0 degraded, 0 failed, 0 offline");
    EXPECT_EQ(ring->active_count, 3U);
    ASSERT_TRUE(sync_relay_ring(*ring, 0, 3, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 13.0));
    EXPECT_EQ(ring->summary, "Relay connection status: 0 connected, 0 connecting, 0 degraded, 0 failed, 0 offline");
    // A second refresh without a change keeps the list.
    ring->dirty = false;
    // The flag was cleared by hand just above, so it can only be true again if this refresh set
    // it.
    ASSERT_TRUE(refresh_relay_ring(*ring, 14.0));
    EXPECT_FALSE(ring->dirty);

    ASSERT_TRUE(sync_relay_ring(*ring, 2, 1, palette, false));
    // The sync has already succeeded, so the error below comes from the refresh reading the table.
    // A failed refresh leaves the relay list empty.
    ring->table->poison();
    EXPECT_EQ(refresh_relay_ring(*ring, 15.0).error(), "relay ring update state is poisoned");
    EXPECT_TRUE(ring->relays.empty());
}

TEST(RelayRingRefresh, APaletteChangeRecoloursEveryArcAtOnce) {
    auto ring = new_relay_ring({}, 0);
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 2, theme::light_palette(), false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 1.0));
    ring->dirty = false;
    const auto& dark = theme::dark_palette();
    // Phase and count are the same as before, so the palette alone sets the dirty flag.
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 2, dark, false));
    EXPECT_TRUE(ring->dirty);
    EXPECT_EQ(ring->colours.connected, dark.accent);
    EXPECT_EQ(ring->colours.body, dark.surface);
    // 1.0 is the moment the fades began, when a relay normally still shows its starting colour.
    // Getting the dark accent at that moment shows that a palette change does not wait for fades
    // to run.
    for (const auto& relay : ring->relays)
        EXPECT_EQ(relay_colour_at(ring->colours, relay, 1.0), dark.accent);
}

TEST(RelayRingAnimation, RunsForTwoPointFourSecondsAfterAChangeOnlyWhileMotionIsAllowed) {
    auto ring = new_relay_ring({}, 100.0);
    const auto& palette = theme::light_palette();
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 3, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 100.0));
    struct Case {
        double at;
        bool allowed;
        bool enabled;
        bool animating;
        float intensity;
    };
    // The window closes 2.4 s after the change at 100.0. At 102.075 there are 0.325 s left and the
    // intensity is one half, which fits a smooth fade-out over the last 0.65 s. The last two rows
    // show that a stop through either flag ends the animation but leaves the intensity at 1.
    for (const Case& c : std::vector<Case>{{100.0, true, true, true, 1.0F},
                                           {101.6, true, true, true, 1.0F},
                                           {102.075, true, true, true, 0.5F},
                                           {102.4, true, true, false, 0.0F},
                                           {101.0, false, true, false, 1.0F},
                                           {101.0, true, false, false, 1.0F}}) {
        const auto animation = relay_ring_animation(*ring, c.at, c.allowed, c.enabled);
        EXPECT_EQ(animation.animating, c.animating) << c.at;
        EXPECT_NEAR(animation.intensity, c.intensity, 1e-4) << c.at;
    }
    // The phase repeats every 3.2 s: 1.6 s and 4.8 s after the start both give one half. It runs
    // on past the 2.4 s window, so it says nothing about whether the ring is animating.
    EXPECT_NEAR(relay_ring_animation(*ring, 101.6, true, true).phase, 0.5F, 1e-5);
    EXPECT_NEAR(relay_ring_animation(*ring, 104.8, true, true).phase, 0.5F, 1e-5);
    EXPECT_TRUE(relay_ring_animation(*ring, 101.0, true, true).transitions);
    // Reduce motion: no animation, no fades, and the change asks for a frame.
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 3, palette, true));
    const auto still = relay_ring_animation(*ring, 100.5, true, true);
    EXPECT_FALSE(still.animating);
    EXPECT_FALSE(still.transitions);
    // Nothing connected: nothing moves.
    ASSERT_TRUE(sync_relay_ring(*ring, 0, 0, palette, false));
    // 103.1 is only 0.1 s after this refresh, well inside a fresh window, so the lack of connected
    // relays is what keeps the ring still.
    ASSERT_TRUE(refresh_relay_ring(*ring, 103.0));
    EXPECT_FALSE(relay_ring_animation(*ring, 103.1, true, true).animating);
}

TEST(RelayRingMesh, AFullRingIsATubeOfNineteenPointSectionsLitAsItsNormalsSay) {
    // The first and last points coincide, at angles 0 and 2π, so 385 points close the ring with
    // 384 segments. Each segment joins two 19-point sections with 18 quads of two triangles.
    std::vector<ImVec2> centreline(connection::kRingBackgroundPoints);
    for (std::size_t k = 0; k < centreline.size(); ++k) {
        const float angle = 2 * kPi * static_cast<float>(k) / static_cast<float>(centreline.size() - 1);
        centreline[k] = ImVec2(std::cos(angle), std::sin(angle));
    }
    TubeTemplate tube;
    build_tube_mesh(tube, {0, 0, 248, 248}, centreline, centreline.size(), 0.416F * 248);
    EXPECT_EQ(tube.vertices.size(), 385U * 19U);
    EXPECT_EQ(tube.indices.size(), 384U * 18U * 2U * 3U);
    // At the top of the ring (g = (0, −1)) the section's middle point
    // (φ = 90°, N = (0, 0, 1)) tilts to ny' = −sin α, nz'' = cos β·cos α.
    const std::size_t top = (centreline.size() - 1) * 3 / 4;
    const TubeVertex middle = tube.vertices[top * 19 + 9];
    // The dot product of the tilted normal with the light direction (−0.45, −0.58, 0.68), which
    // comes from the upper left towards the viewer. It is about 0.846, and its 18th power about
    // 0.049.
    const float d = 0.68F * 0.99280864F * 0.971338F + 0.58F * 0.23770262F - 0.45F * (-0.119712204F * 0.971338F);
    EXPECT_NEAR(middle.diffuse, d, 1e-4);
    EXPECT_NEAR(middle.highlight, std::pow(d, 18.0F), 1e-4);
    const float r = 0.028F * 248;
    // The unit centreline is scaled by 0.416 · 248 = 103.168 around the centre (124, 124), then
    // moved out along the normal by the tube radius r = 6.944. That puts the point near (123.19,
    // 19.18).
    EXPECT_NEAR(middle.position.x, 124 + r * (-0.119712204F * 0.971338F), 0.05);
    EXPECT_NEAR(middle.position.y, 124 - 0.416F * 248 - r * 0.23770262F, 0.05);
    // The first triangles join a section to the next.
    EXPECT_EQ(std::vector<std::uint32_t>(tube.indices.begin(), tube.indices.begin() + 6),
              (std::vector<std::uint32_t>{0, 19, 20, 0, 20, 1}));

    // Recolouring: c' = clamp(c·(a + b·d) + s·alpha·d^18, 0, alpha).
    TubeTemplate one{{{ImVec2(1, 2), 1.0F, 1.0F}, {ImVec2(3, 4), 0.0F, 0.0F}}, {0, 1, 0}};
    Mesh mesh;
    // A vertex already in the mesh shows that recolouring appends: the template's indices 0, 1, 0
    // must become 1, 2, 1.
    mesh.vertices.push_back({});
    // For the lit vertex green is 100 · 0.99 + 0.055 · 128 = 106.04, and blue gets the highlight
    // alone, 7.04. The unlit vertex keeps 0.9 of its colour, so green is 90. Clamping at alpha
    // keeps the colours valid as premultiplied ones.
    recolour_tube_mesh(one, mesh, IM_COL32(200, 100, 0, 128), {0.9F, 0.09F, 0.055F});
    ASSERT_EQ(mesh.vertices.size(), 3U);
    EXPECT_EQ(mesh.vertices[1].colour, IM_COL32(128, 106, 7, 128));  // red clamped at alpha
    EXPECT_EQ(mesh.vertices[2].colour, IM_COL32(128, 90, 0, 128));
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{1, 2, 1}));

    Mesh disc;
    // Twenty segments need a centre and 21 rim points, the last one repeating the first to close
    // the disc, and one triangle per segment.
    add_gradient_disc(disc, ImVec2(10, 10), 5, 1, 2, 20);
    EXPECT_EQ(disc.vertices.size(), 22U);
    EXPECT_EQ(disc.indices.size(), 60U);
    EXPECT_NEAR(disc.vertices.back().position.x, disc.vertices[1].position.x, 1e-4);
}

TEST(RelayRingMesh, GeometryIsRebuiltOnlyWhenTheRectangleOrSlotCountChanges) {
    auto ring = new_relay_ring({}, 0);
    const auto& palette = theme::light_palette();
    ASSERT_TRUE(sync_relay_ring(*ring, 2, 128, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 0));
    // The 200 frames run to about 3.3 s, past the 2.4 s window, so animated and still frames alike
    // must reuse the one template.
    for (int frame = 0; frame < 200; ++frame) {
        const double now = frame / 60.0;
        update_ring_mesh(*ring, {0, 0, 248, 248}, now, relay_ring_animation(*ring, now, true, true));
    }
    EXPECT_EQ(ring->template_rebuilds, 1U);
    // A fade keeps asking for frames until it ends, even with the ring's
    // animation over.
    ASSERT_TRUE(sync_relay_ring(*ring, 3, 128, palette, false));
    ASSERT_TRUE(refresh_relay_ring(*ring, 50.0));
    // Moving the last change back to 0 ends the ring's own animation, so only the fade that began
    // at 50.0 can ask for another frame.
    ring->last_change_at = 0;
    EXPECT_TRUE(update_ring_mesh(*ring, {0, 0, 248, 248}, 50.3, relay_ring_animation(*ring, 50.3, true, true)));
    EXPECT_FALSE(update_ring_mesh(*ring, {0, 0, 248, 248}, 50.7, relay_ring_animation(*ring, 50.7, true, true)));
    // Copies the pointer, so the comparisons below tell whether the same mesh is kept, not whether
    // two meshes look alike.
    const auto shown = ring->mesh;
    // Still, nothing new asked: the painter keeps the same mesh.
    EXPECT_FALSE(update_ring_mesh(*ring, {0, 0, 248, 248}, 100, relay_ring_animation(*ring, 100, true, true)));
    EXPECT_EQ(ring->mesh, shown);
    // Time and states are as in the call before, so the smaller rectangle alone causes the rebuild
    // and the new mesh.
    update_ring_mesh(*ring, {0, 0, 200, 200}, 100, relay_ring_animation(*ring, 100, true, true));
    EXPECT_EQ(ring->template_rebuilds, 2U);
    EXPECT_NE(ring->mesh, shown);
}

TEST(RelayRingHitTest, FindsTheSlotUnderThePointerOnTheRingOnly) {
    constexpr float side = 248;
    const float on_ring = 0.416F * side;
    struct Case {
        float angle;
        float distance;
        std::size_t slots;
        std::optional<std::size_t> slot;
    };
    // With four slots each covers a quarter turn, so π/2 + 0.1 falls in slot 1, and a negative
    // angle wraps round to slot 3. The ring is hit 0.06 of the side inside its centreline (about
    // 15 px) and missed 0.066 outside it (about 16 px). A single slot spans the circle, and zero
    // slots give no hit at any angle.
    for (const Case& c : std::vector<Case>{
             {0.1F, on_ring, 4, 0},
             {kPi / 2 + 0.1F, on_ring, 4, 1},
             {2 * kPi - 0.1F, on_ring, 4, 3},
             {-0.1F, on_ring, 4, 3},
             {0.001F, on_ring, 4, std::nullopt},  // in the gap before slot 0
             {1.0F, on_ring + 0.066F * side, 4, std::nullopt},
             {1.0F, on_ring - 0.06F * side, 4, 0},
             {1.0F, 10, 4, std::nullopt},
             {3.0F, on_ring, 1, 0},
             {3.0F, on_ring, 0, std::nullopt},
         }) {
        EXPECT_EQ(ring_slot_at(c.angle, c.distance, side, c.slots), c.slot) << c.angle << " " << c.distance;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::relay_ring
