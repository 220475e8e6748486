// The relay ring's model: the shared table of relay slots (one state byte
// per relay the connection uses), how it follows the service's phase and
// relay count, the 0.65 s colour fades, the animation clock and its 2.4 s
// limit, and the accessibility summary. The connection card publishes into
// the table each frame and paints what the model gives it; the table is
// locked for each operation so that other writers stay safe, while the
// ring model itself belongs to the UI thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh_vpn/ui/connection/relay_ring.hpp"
#include "mesh_vpn/ui/relay_ring/tube_mesh.hpp"
#include "mesh_vpn/ui/theme/palette.hpp"

namespace korvane::mesh_vpn::ui::relay_ring {

inline constexpr std::size_t kRelaySlotCapacity = 128;
inline constexpr float kRingSide = 248;
inline constexpr double kRingFadeSeconds = 0.65;
inline constexpr double kRingAnimationSeconds = 2.4;
inline constexpr double kRingCycleSeconds = 3.2;

enum RelayState : std::uint8_t { Offline = 0, Connecting = 1, Connected = 2, Degraded = 3, Failed = 4 };

// "Offline", "Connecting", "Connected", "Degraded", "Failed" (any other
// value reads as offline).
const char* relay_state_name(std::uint8_t state);

inline constexpr std::string_view kRingPoisonedText = "relay ring update state is poisoned";
std::string ring_capacity_text();

struct RelaySlot {
    std::uint64_t key = 0;
    std::uint8_t state = 0;
};

enum class SlotResult : std::uint8_t { Ok, Full, Poisoned };
enum class RemoveResult : std::uint8_t { Absent, Removed, Poisoned };

class RelaySlotTable;
// Adds or changes slot `key`; an unchanged state changes nothing (and asks
// for no repaint); a new key beyond 128 slots is refused.
SlotResult set_slot(RelaySlotTable& table, std::uint64_t key, std::uint8_t state);
// Swap-removes slot `key`: the last slot takes its place.
RemoveResult remove_slot(RelaySlotTable& table, std::uint64_t key);

class RelaySlotTable {
public:
    explicit RelaySlotTable(std::function<void()> repaint) : repaint_(std::move(repaint)) {}
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // A copy of the slots in table order with the generation they are at;
    // none when the lock is poisoned.
    std::optional<std::pair<std::vector<RelaySlot>, std::uint64_t>> copy() const;
    // Marks the lock poisoned, as a writer that failed while holding it
    // leaves it.
    void poison();

private:
    friend SlotResult set_slot(RelaySlotTable&, std::uint64_t, std::uint8_t);
    friend RemoveResult remove_slot(RelaySlotTable&, std::uint64_t);
    void changed();

    std::function<void()> repaint_;
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::vector<RelaySlot> slots_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::atomic<std::uint64_t> generation_{0};
};

// The seven colours the ring is drawn with, taken from the palette.
struct RingColours {
    theme::Color32 offline = 0xFFA29389U;
    theme::Color32 connecting = 0xFFD4A98DU;
    theme::Color32 connected = 0xFFA5BE66U;
    theme::Color32 degraded = 0xFF78AED0U;
    theme::Color32 failed = 0xFF8585D1U;
    theme::Color32 body = 0xFF241B15U;
    theme::Color32 track = 0xFF55463BU;
    friend bool operator==(const RingColours&, const RingColours&) = default;
};
theme::Color32 state_colour(const RingColours& colours, std::uint8_t state);

// A relay as the model keeps it. Times are seconds on the frame clock.
struct ModelRelay {
    std::uint64_t key = 0;
    std::uint8_t state = 0;
    double changed_at = 0;
    theme::Color32 from_colour = 0;
};

struct RelayRing {
    std::shared_ptr<RelaySlotTable> table;
    std::uint64_t seen_generation = 0;
    std::vector<ModelRelay> relays;
    std::size_t active_count = 0;
    std::string summary = "Relay connection status";
    double created_at = 0;
    double last_change_at = 0;
    float side = kRingSide;
    RingColours colours;
    // Whether the palette was taken yet (the initial colours are never drawn).
    bool colours_taken = false;
    bool reduce_motion = false;
    bool dirty = true;
    std::function<void()> repaint;

    // What was last published.
    std::size_t published_slots = 0;
    std::uint64_t published_relays = 0;
    std::optional<std::uint8_t> published_target;
    std::optional<std::uint8_t> published_phase;

    // The painter's caches: the arcs, the shaded full-ring template and the
    // coloured mesh the card paints (replaced, never edited while shared).
    connection::RingGeometry geometry;
    TubeTemplate full_ring;
    std::vector<TubeTemplate> arc_tubes;
    std::uint64_t template_rebuilds = 0;
    Mesh base_mesh;
    theme::Color32 base_body = 0;
    theme::Color32 base_track = 0;
    std::shared_ptr<const Mesh> mesh;
    // The mesh handed out the frame before, reused when no one holds it.
    std::shared_ptr<Mesh> spare_mesh;
};

// A ring with an empty table (generation 0) created at `now` (seconds);
// `repaint` asks the window for a frame.
std::unique_ptr<RelayRing> new_relay_ring(std::function<void()> repaint, double now);

// Publishes the phase (0 idle … 4 failed) and relay count into the table
// and takes the palette and the reduce-motion setting; the error is the
// text the card shows in place of the ring.
std::expected<void, std::string> sync_relay_ring(RelayRing& ring, std::uint8_t phase, std::uint64_t relay_count,
                                                 const theme::Palette& palette, bool reduce_motion);

// Rebuilds the relay list and summary when the table's generation moved.
std::expected<void, std::string> refresh_relay_ring(RelayRing& ring, double now);

// The colour `relay` shows at `now`: its fade from `from_colour` to its
// state's colour over 0.65 s.
theme::Color32 relay_colour_at(const RingColours& colours, const ModelRelay& relay, double now);

struct RingAnimation {
    bool animating = false;
    // Fraction of the 3.2 s cycle.
    float phase = 0;
    // 1 until the last 0.65 s of the 2.4 s window, then down to 0.
    float intensity = 0;
    // Whether fades are shown (otherwise each arc shows its colour at once).
    bool transitions = false;
};
RingAnimation relay_ring_animation(const RelayRing& ring, double now, bool animations_allowed, bool area_enabled);

// Rebuilds the arcs and shaded templates when `rect` or the slot count
// changed, and the painted mesh when anything asks for one; returns whether
// the ring should be repainted in 16 ms (it is animating, or a fade it
// shows is still running).
bool update_ring_mesh(RelayRing& ring, connection::RingRect rect, double now, const RingAnimation& animation);

// The slot under a point at `angle` (clockwise from the top, 0 to 2π) and
// `distance` from the ring's centre, for a ring `side` wide; none off the
// ring or in a gap between arcs.
std::optional<std::size_t> ring_slot_at(float angle, float distance, float side, std::size_t slots);

}  // namespace korvane::mesh_vpn::ui::relay_ring
