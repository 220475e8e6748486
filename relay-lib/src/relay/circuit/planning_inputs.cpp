#include "relay/circuit/planning_inputs.hpp"

namespace korvane::relay::circuit {

routing::IdentitySet collect_registered_identities(const RegisteredIdentityTable& table) {
    routing::IdentitySet identities;
    table.visit_registered_identities([&](std::string_view identity) { identities.emplace(identity); });
    return identities;
}

routing::IdentitySet collect_connected_relays(const RelayConnectionTable& table) {
    routing::IdentitySet relays;
    table.visit_relay_connections([&](const RelayConnectionEntry& connection) {
        if (!connection.relay_connection_is_open()) return;
        if (auto identity = connection.authenticated_relay_identity()) relays.insert(std::move(*identity));
    });
    return relays;
}

void record_path_overlap(RelayOverlapIndex& index, std::span<const dht::NodeRecord> path) {
    if (path.size() < 2) return;
    RelayOverlapEntry& entry = index[path.back().identity];
    entry.first_relays.insert(path[1].identity);
    for (std::size_t i = 2; i + 1 < path.size(); ++i)
        entry.middle_relays.insert(path[i].identity);
}

bool path_overlaps_recorded(const RelayOverlapIndex& index, std::span<const dht::NodeRecord> path) {
    if (path.empty() || index.empty()) return false;
    const auto found = index.find(path.back().identity);
    if (found == index.end() || path.size() < 4 || found->second.middle_relays.empty()) return false;
    for (std::size_t i = 2; i + 1 < path.size(); ++i)
        if (found->second.middle_relays.contains(path[i].identity)) return true;
    return false;
}

}  // namespace korvane::relay::circuit
