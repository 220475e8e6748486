// The shared list of the relays a connection uses, as the window's relay
// ring paints them: one 16-byte entry per relay and a change count that
// goes up with every change. Writers compare before they store; the window
// copies the whole list under the lock each frame it needs it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/sync/rw_lock.hpp"

namespace korvane::mesh_vpn::telemetry {

// Relay states as the ring shows them; 0 is idle, 1 to 4 the writer's.
struct RelayRingEntry {
    // Monotonic milliseconds of the last state change.
    std::uint64_t changed_at_ms = 0;
    // The relay's colour (RGBA, red in the lowest byte) before that change.
    std::uint32_t previous_colour = 0;
    std::uint8_t state = 0;
    std::uint8_t reserved[3]{};
    friend bool operator==(const RelayRingEntry&, const RelayRingEntry&) = default;
};
static_assert(sizeof(RelayRingEntry) == 16);

struct RelayRingSnapshot {
    std::uint64_t change_count = 0;
    std::vector<RelayRingEntry> entries;
    friend bool operator==(const RelayRingSnapshot&, const RelayRingSnapshot&) = default;
};

// A writer left the list's lock by an exception: its contents may be torn.
struct RelayRingPoisoned {
    friend bool operator==(RelayRingPoisoned, RelayRingPoisoned) = default;
};

class RelayRingList {
public:
    RelayRingList() = default;
    RelayRingList(const RelayRingList&) = delete;
    RelayRingList& operator=(const RelayRingList&) = delete;

private:
    platform::sync::RwLock<RelayRingSnapshot> state_;
    friend bool set_relay_ring_entries(RelayRingList&, std::span<const RelayRingEntry>);
    friend std::expected<RelayRingSnapshot, RelayRingPoisoned> relay_ring_snapshot(const RelayRingList&);
};

// Replaces the entries; the change count goes up only when they differ.
// True when they changed.
bool set_relay_ring_entries(RelayRingList& list, std::span<const RelayRingEntry> entries);

// Under the list's lock, the change count and a copy of every entry; a
// poisoned lock gives the poisoned marker instead.
std::expected<RelayRingSnapshot, RelayRingPoisoned> relay_ring_snapshot(const RelayRingList& list);

}  // namespace korvane::mesh_vpn::telemetry
