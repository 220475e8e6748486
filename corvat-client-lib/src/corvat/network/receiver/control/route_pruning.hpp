// Pruning the route graph of a relay that left the network: its links to
// the rest of the network go, but while this client still holds an open
// connection to that relay, the links between the relay and this client's
// own registered identities stay, so routes through it keep working until
// the connection itself ends.
//
// The caller holds the route graph's write lock for the whole call and
// works out `keep_local_links` before taking it; each question about a
// registered identity takes one shard lock of the manager's identity table.
#pragma once

#include <string_view>

#include "relay/routing/route_graph.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

using Adjacency = decltype(relay::routing::RouteGraph::adjacency);

// The departed node's own list keeps only its links to registered local
// identities, and only with `keep_local_links`; every other list loses each
// link to it, except the lists of registered local identities when
// `keep_local_links` holds. No entry is added or removed; kept links keep
// their order and values.
void prune_departed_node(Adjacency& adjacency, std::string_view departed, bool keep_local_links,
                         const NetworkManager& manager);

}  // namespace korvane::corvat::network::receiver
