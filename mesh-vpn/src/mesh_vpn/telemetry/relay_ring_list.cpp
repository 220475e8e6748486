#include "mesh_vpn/telemetry/relay_ring_list.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::telemetry {

bool set_relay_ring_entries(RelayRingList& list, std::span<const RelayRingEntry> entries) {
    auto state = list.state_.write();
    if (std::ranges::equal(state->entries, entries)) return false;
    state->entries.assign(entries.begin(), entries.end());
    ++state->change_count;
    return true;
}

std::expected<RelayRingSnapshot, RelayRingPoisoned> relay_ring_snapshot(const RelayRingList& list) {
    auto state = list.state_.read();
    if (list.state_.poisoned()) return std::unexpected(RelayRingPoisoned{});
    return *state;
}

}  // namespace korvane::mesh_vpn::telemetry
