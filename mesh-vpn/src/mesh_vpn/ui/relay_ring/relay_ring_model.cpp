/*
 * Publishes the service's phase and relay count as slots in a locked table, then turns those slots
 * into timed colour fades, a summary text and the shared mesh the card paints. A frame runs
 * sync_relay_ring, refresh_relay_ring, relay_ring_animation and update_ring_mesh in that order:
 * new relays start from the palette that sync took, the animation reads the active count and
 * change time that refresh set, and the mesh needs the animation's result. The table's generation
 * links the two halves, so an unchanged table costs one atomic read. The RelayRing itself has no
 * lock; the mutex covers the slots alone.
 */
#include "mesh_vpn/ui/relay_ring/relay_ring_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace korvane::mesh_vpn::ui::relay_ring {

namespace {

constexpr float kTurn = 2 * std::numbers::pi_v<float>;
// Fractions of the ring's width: at 248 wide the tube's centreline lies 103.2 from the centre, the
// disc reaches 82.8 and the pointer may be 16.1 off the centreline.
constexpr float kRingRadius = 0.416F;
constexpr float kDiscRadius = 0.334F;
constexpr float kHitBand = 0.065F;

double smoothstep(double x) {
    // Flat at both ends, so a fade starts and stops gently: 0.25 gives 2.5 * 0.0625 = 0.156, and
    // 0.5 gives 0.5.
    return (3 - 2 * x) * x * x;
}

double fade_weight(double elapsed) {
    return smoothstep(std::clamp(elapsed / kRingFadeSeconds, 0.0, 1.0));
}

float wrap_turn(float angle) {
    // fmod keeps the sign of its argument, so a negative angle needs one turn added: -1 becomes
    // about 5.28.
    const float wrapped = std::fmod(angle, kTurn);
    return wrapped < 0 ? wrapped + kTurn : wrapped;
}

// Built once, on a circle of radius 1; the caller passes the real radius to build_tube_mesh.
const std::vector<ImVec2>& full_ring_centreline() {
    static const std::vector<ImVec2> line = [] {
        std::vector<ImVec2> points(connection::kRingBackgroundPoints);
        for (std::size_t k = 0; k < points.size(); ++k) {
            // Dividing by the size less one puts the last point back on the first, which closes
            // the ring.
            const float angle = kTurn * static_cast<float>(k) / static_cast<float>(points.size() - 1);
            points[k] = ImVec2(std::cos(angle), std::sin(angle));
        }
        return points;
    }();
    return line;
}

RingColours palette_colours(const theme::Palette& palette) {
    RingColours colours;
    // Offline and the track share the border colour, so a new relay fades in out of the track.
    // Connecting and connected share the accent, so a step between them shows no change of colour.
    colours.offline = palette.border;
    colours.connecting = palette.accent;
    colours.connected = palette.accent;
    colours.degraded = palette.warning;
    colours.failed = palette.danger;
    colours.body = palette.surface;
    colours.track = palette.border;
    return colours;
}

}  // namespace

const char* relay_state_name(std::uint8_t state) {
    switch (state) {
        case Connecting: return "Connecting";
        case Connected: return "Connected";
        case Degraded: return "Degraded";
        case Failed: return "Failed";
        default: return "Offline";
    }
}

std::string ring_capacity_text() {
    return fmt::format("relay ring capacity of {} exceeded", kRelaySlotCapacity);
}

std::optional<std::pair<std::vector<RelaySlot>, std::uint64_t>> RelaySlotTable::copy() const {
    const std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    // Read under the lock, so the number belongs to exactly these slots; the mutex already gives
    // the ordering, hence the relaxed load.
    return std::pair{slots_, generation_.load(std::memory_order_relaxed)};
}

void RelaySlotTable::poison() {
    const std::lock_guard lock(mutex_);
    // Nothing sets this back: from here on copy, set_slot and remove_slot refuse for the table's
    // whole life.
    poisoned_ = true;
}

// Called with the mutex held and after the slots were edited, so that copy never pairs new slots
// with an old generation.
void RelaySlotTable::changed() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

SlotResult set_slot(RelaySlotTable& table, std::uint64_t key, std::uint8_t state) {
    {
        const std::lock_guard lock(table.mutex_);
        if (table.poisoned_) return SlotResult::Poisoned;
        if (const auto found = table.index_.find(key); found != table.index_.end()) {
            RelaySlot& slot = table.slots_[found->second];
            if (slot.state == state) return SlotResult::Ok;
            slot.state = state;
        } else {
            // The limit applies to new keys alone; a full table still takes state changes for the
            // keys it has.
            if (table.slots_.size() >= kRelaySlotCapacity) return SlotResult::Full;
            // The size before the push is the position the new slot is about to get.
            table.index_.emplace(key, table.slots_.size());
            table.slots_.push_back({key, state});
        }
        table.changed();
    }
    // Outside the lock: the repaint may reach the window's event loop.
    if (table.repaint_) table.repaint_();
    return SlotResult::Ok;
}

RemoveResult remove_slot(RelaySlotTable& table, std::uint64_t key) {
    {
        const std::lock_guard lock(table.mutex_);
        if (table.poisoned_) return RemoveResult::Poisoned;
        const auto found = table.index_.find(key);
        if (found == table.index_.end()) return RemoveResult::Absent;
        const std::size_t at = found->second;
        table.index_.erase(found);
        // Removing 7 from [7, 8, 9] moves 9 to the front and points its index entry there, leaving
        // [9, 8]. The last slot must skip this step, or the assignment to index_ would put the key
        // just erased back in.
        if (at + 1 != table.slots_.size()) {
            table.slots_[at] = table.slots_.back();
            table.index_[table.slots_[at].key] = at;
        }
        table.slots_.pop_back();
        table.changed();
    }
    if (table.repaint_) table.repaint_();
    return RemoveResult::Removed;
}

theme::Color32 state_colour(const RingColours& colours, std::uint8_t state) {
    switch (state) {
        case Connecting: return colours.connecting;
        case Connected: return colours.connected;
        case Degraded: return colours.degraded;
        case Failed: return colours.failed;
        default: return colours.offline;
    }
}

std::unique_ptr<RelayRing> new_relay_ring(std::function<void()> repaint, double now) {
    auto ring = std::make_unique<RelayRing>();
    // The table takes a copy of the callback first, because the next line moves it away.
    ring->table = std::make_shared<RelaySlotTable>(repaint);
    ring->repaint = std::move(repaint);
    ring->created_at = now;
    ring->last_change_at = now;
    return ring;
}

std::expected<void, std::string> sync_relay_ring(RelayRing& ring, std::uint8_t phase, std::uint64_t relay_count,
                                                 const theme::Palette& palette, bool reduce_motion) {
    std::expected<void, std::string> published;
    // Phases 1 and 2 have the same target, so going from one to the other rewrites no slot and
    // starts no fade.
    const std::uint8_t target = phase == 4 ? Failed : (phase == 3 ? Degraded : Connected);
    const bool running = phase >= 1 && phase <= 3;
    const std::size_t slots =
        running ? static_cast<std::size_t>(std::min<std::uint64_t>(relay_count, kRelaySlotCapacity)) : 0;
    // The raw count is compared, not the capped one: 200 relays fill 128 slots, and the next frame
    // with 200 has nothing to publish.
    if (ring.published_phase != phase || ring.published_relays != relay_count) {
        for (std::size_t key = slots; key < ring.published_slots && published; ++key) {
            if (remove_slot(*ring.table, key) == RemoveResult::Poisoned)
                published = std::unexpected(std::string(kRingPoisonedText));
        }
        // With an unchanged target only the added keys are written: going from 3 to 5 relays sets
        // keys 3 and 4. A new target rewrites them from 0.
        const std::size_t first = ring.published_target == target ? std::min(slots, ring.published_slots) : 0;
        for (std::size_t key = first; key < slots && published; ++key) {
            // The breaks leave only the switch; the loop ends on its own test of `published`.
            switch (set_slot(*ring.table, key, target)) {
                case SlotResult::Ok: break;
                case SlotResult::Full: published = std::unexpected(ring_capacity_text()); break;
                case SlotResult::Poisoned: published = std::unexpected(std::string(kRingPoisonedText)); break;
            }
        }
        // Recorded only after full success, so after a failure the next call with the same
        // arguments tries again.
        if (published) {
            ring.published_slots = slots;
            ring.published_relays = relay_count;
            ring.published_target = target;
            ring.published_phase = phase;
        }
    }
    // The palette: every arc takes its state's new colour at once.
    if (const RingColours colours = palette_colours(palette); !ring.colours_taken || colours != ring.colours) {
        ring.colours = colours;
        ring.colours_taken = true;
        // Both ends of each fade become the same colour; otherwise a running fade would go on
        // blending from the old palette.
        for (ModelRelay& relay : ring.relays)
            relay.from_colour = state_colour(ring.colours, relay.state);
        ring.dirty = true;
        if (ring.repaint) ring.repaint();
    }
    if (reduce_motion != ring.reduce_motion) {
        ring.reduce_motion = reduce_motion;
        ring.dirty = true;
        if (ring.repaint) ring.repaint();
    }
    return published;
}

theme::Color32 relay_colour_at(const RingColours& colours, const ModelRelay& relay, double now) {
    return theme::lerp_color32(relay.from_colour, state_colour(colours, relay.state),
                               static_cast<float>(fade_weight(now - relay.changed_at)));
}

std::expected<void, std::string> refresh_relay_ring(RelayRing& ring, double now) {
    if (ring.table->generation() == ring.seen_generation) return {};
    auto copied = ring.table->copy();
    if (!copied) return std::unexpected(std::string(kRingPoisonedText));
    auto& [slots, generation] = *copied;
    // Points into ring.relays, so that vector must stay untouched until the loop below is done.
    std::unordered_map<std::uint64_t, const ModelRelay*> old;
    old.reserve(ring.relays.size());
    for (const ModelRelay& relay : ring.relays)
        old.emplace(relay.key, &relay);
    std::vector<ModelRelay> relays;
    relays.reserve(slots.size());
    std::array<std::size_t, 5> counts{};
    std::size_t active = 0;
    for (const RelaySlot& slot : slots) {
        if (slot.state != Offline) ++active;
        // An unknown state counts as offline, which keeps the index inside the five counters.
        ++counts[slot.state <= Failed ? slot.state : std::uint8_t{Offline}];
        const auto found = old.find(slot.key);
        if (found != old.end() && found->second->state == slot.state) {
            // An unchanged relay keeps its changed_at and from_colour, so a change to another
            // relay doesn't restart its fade.
            relays.push_back(*found->second);
        } else if (found != old.end()) {
            // The new fade starts from the colour on show right now, so a change in mid-fade
            // causes no jump.
            relays.push_back({slot.key, slot.state, now, relay_colour_at(ring.colours, *found->second, now)});
        } else {
            relays.push_back({slot.key, slot.state, now, ring.colours.offline});
        }
    }
    ring.relays = std::move(relays);
    ring.active_count = active;
    ring.summary =
        fmt::format("{}: {} connected, {} connecting, {} degraded, {} failed, {} offline", "Relay connection status",
                    counts[Connected], counts[Connecting], counts[Degraded], counts[Failed], counts[Offline]);
    ring.seen_generation = generation;
    // Any change to the table starts the 2.4 s animation window afresh.
    ring.last_change_at = now;
    ring.dirty = true;
    return {};
}

RingAnimation relay_ring_animation(const RelayRing& ring, double now, bool animations_allowed, bool area_enabled) {
    RingAnimation animation;
    // Seconds left of the window: 2.0 s after a change 0.4 s remain, and the intensity is 0.4 /
    // 0.65, about 0.62.
    const double left = ring.last_change_at + kRingAnimationSeconds - now;
    animation.animating =
        animations_allowed && area_enabled && !ring.reduce_motion && ring.active_count > 0 && left > 0;
    const double cycles = (now - ring.created_at) / kRingCycleSeconds;
    // Only the fraction of the cycle count is kept: 8 s after creation is 2.5 cycles, so 0.5.
    animation.phase = static_cast<float>(cycles - std::floor(cycles));
    animation.intensity = static_cast<float>(std::clamp(left / kRingFadeSeconds, 0.0, 1.0));
    animation.transitions = animations_allowed && !ring.reduce_motion;
    return animation;
}

bool update_ring_mesh(RelayRing& ring, connection::RingRect rect, double now, const RingAnimation& animation) {
    const bool rebuilt = connection::rebuild_ring_geometry(ring.geometry, rect, ring.relays.size());
    const float width = rect.x1 - rect.x0;
    const float radius = kRingRadius * width;
    if (rebuilt) {
        build_tube_mesh(ring.full_ring, rect, full_ring_centreline(), full_ring_centreline().size(), radius);
        ring.arc_tubes.resize(ring.geometry.arcs.size());
        for (std::size_t i = 0; i < ring.geometry.arcs.size(); ++i)
            build_tube_mesh(ring.arc_tubes[i], rect, ring.geometry.arcs[i], ring.geometry.arcs[i].size(), radius);
        ++ring.template_rebuilds;
    }
    // A fade still running needs its frames even when nothing else moves.
    const bool fading = animation.transitions && std::ranges::any_of(ring.relays, [&](const ModelRelay& relay) {
                            return now - relay.changed_at < kRingFadeSeconds;
                        });
    const bool moving = animation.animating || fading;
    // The last mesh serves again only if nothing moves, nothing was marked dirty and one has been
    // built.
    if (!moving && !ring.dirty && !rebuilt && ring.mesh) return false;
    // The disc and the shaded track change only with the geometry or the
    // palette; the arcs are recoloured on top of a copy of them.
    if (rebuilt || ring.base_body != ring.colours.body || ring.base_track != ring.colours.track) {
        ring.base_mesh.vertices.clear();
        ring.base_mesh.indices.clear();
        const ImVec2 centre((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
        add_gradient_disc(ring.base_mesh, centre, kDiscRadius * width, ring.colours.body,
                          connection::scale_colour(ring.colours.body, 0.92F), connection::kRingDiscSegments);
        recolour_tube_mesh(ring.full_ring, ring.base_mesh, ring.colours.track, kBaseRingLight);
        ring.base_body = ring.colours.body;
        ring.base_track = ring.colours.track;
    }
    // The painter may still hold the last mesh handed out; the one before
    // it is reused once nobody else holds it.
    std::shared_ptr<Mesh> mesh =
        ring.spare_mesh.use_count() == 1 ? std::move(ring.spare_mesh) : std::make_shared<Mesh>();
    ring.spare_mesh.reset();
    // The smaller of the two counts, so that neither list is read past its end.
    const std::size_t count = std::min(ring.relays.size(), ring.arc_tubes.size());
    // Adds up the final size first, so that appending the arcs need not reallocate the buffers.
    std::size_t vertices = ring.base_mesh.vertices.size();
    std::size_t indices = ring.base_mesh.indices.size();
    for (std::size_t i = 0; i < count; ++i) {
        vertices += ring.arc_tubes[i].vertices.size();
        indices += ring.arc_tubes[i].indices.size();
    }
    mesh->vertices.reserve(vertices);
    mesh->indices.reserve(indices);
    mesh->vertices.assign(ring.base_mesh.vertices.begin(), ring.base_mesh.vertices.end());
    mesh->indices.assign(ring.base_mesh.indices.begin(), ring.base_mesh.indices.end());
    for (std::size_t i = 0; i < count; ++i) {
        const ModelRelay& relay = ring.relays[i];
        const theme::Color32 colour =
            animation.transitions ? relay_colour_at(ring.colours, relay, now) : state_colour(ring.colours, relay.state);
        TubeLight light = kBaseRingLight;
        if (animation.animating && relay.state != Offline) {
            // A highlight that runs round the ring once per cycle, each arc
            // a little behind the one before it.
            const float offset = static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(count, 1));
            // Runs from 0 to 1 and peaks where the arc's offset equals the phase: with four arcs
            // at phase 0.25, arc 1 gets the full 0.6 of extra specular and arc 3 none.
            const float pulse = 0.5F + 0.5F * std::cos(kTurn * (animation.phase - offset));
            light.specular += 0.6F * animation.intensity * pulse;
        }
        recolour_tube_mesh(ring.arc_tubes[i], *mesh, colour, light);
    }
    // The cast gives back write access, but the mesh is written again only once the use count
    // above shows that the ring is its sole owner.
    ring.spare_mesh = std::const_pointer_cast<Mesh>(std::move(ring.mesh));
    ring.mesh = std::move(mesh);
    // Stays set after a moving frame, so that one more mesh is built once motion ends and the arcs
    // settle on their final colours.
    ring.dirty = moving;
    return moving;
}

std::optional<std::size_t> ring_slot_at(float angle, float distance, float side, std::size_t slots) {
    if (slots == 0 || side <= 0) return std::nullopt;
    // At a side of 248 this accepts distances from about 87 to 119.
    if (std::abs(distance - kRingRadius * side) > kHitBand * side) return std::nullopt;
    const float clockwise = wrap_turn(angle);
    // With 4 slots an angle of 3.5 gives 2.23, so slot 2. The cap catches an angle that rounds up
    // to a full turn.
    const auto index = std::min(static_cast<std::size_t>(clockwise * static_cast<float>(slots) / kTurn), slots - 1);
    const connection::RingArc arc = connection::ring_arc(index, slots);
    // The arc's start measured from the top, as the pointer's angle is.
    const float into = wrap_turn(clockwise - (arc.start + kTurn / 4));
    // A point before the arc's start wraps to nearly a full turn, so this one test rejects the
    // gaps on both sides.
    if (into > arc.sweep) return std::nullopt;
    return index;
}

}  // namespace korvane::mesh_vpn::ui::relay_ring
