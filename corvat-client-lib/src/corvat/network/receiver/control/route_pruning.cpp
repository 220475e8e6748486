#include "corvat/network/receiver/control/route_pruning.hpp"

#include <algorithm>

#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network::receiver {

void prune_departed_node(Adjacency& adjacency, std::string_view departed, bool keep_local_links,
                         const NetworkManager& manager) {
    if (adjacency.empty()) return;
    const auto registered = [&](std::string_view identity) {
        return manager.identities.contains(std::string(identity));
    };
    if (const auto own = adjacency.find(departed); own != adjacency.end() && !own->second.empty()) {
        std::erase_if(own->second,
                      [&](const relay::routing::RouteEdge& edge) { return !keep_local_links || !registered(edge.to); });
    }
    for (auto& [node, edges] : adjacency) {
        if (node == departed) continue;
        if (keep_local_links && registered(node)) continue;
        std::erase_if(edges, [&](const relay::routing::RouteEdge& edge) { return edge.to == departed; });
    }
}

}  // namespace korvane::corvat::network::receiver
