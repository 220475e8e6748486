// The relay client's picture of the relay network: the nodes it knows, with
// their records, and the directed links between them, each with a capacity
// and a crossing cost. The network layer adds and removes nodes and links as
// it connects, confirms routes and hears announcements; circuit planning asks
// it for the cheapest path to a relay within a hop limit, and route
// selection for the relays a target is attached to. The graph has no lock of
// its own: its owner (the circuit manager) guards it.
#pragma once

#include "platform/hashing/siphash.hpp"
#include "relay/dht/node_record.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane::relay::routing {

// A set of node identities (their text bytes).
using IdentitySet = std::unordered_set<std::string, platform::hashing::KeyedHash, std::equal_to<>>;

struct RouteEdge {
    std::string to;
    std::uint64_t capacity = 0;  // the link's bandwidth figure, compared with a required minimum
    std::uint64_t weight = 0;    // the cost of crossing the link

    friend bool operator==(const RouteEdge&, const RouteEdge&) = default;
};

struct RouteGraph {
    // Each node's outgoing links, in the order they were first added.
    std::unordered_map<std::string, std::vector<RouteEdge>, platform::hashing::KeyedHash, std::equal_to<>> adjacency;
    std::unordered_map<std::string, dht::NodeRecord, platform::hashing::KeyedHash, std::equal_to<>> nodes;
};

RouteGraph new_route_graph();

// A node can be reached when its address is neither empty nor "0.0.0.0" and
// its port is not 0.
bool has_usable_address(const dht::NodeRecord& node);

// Inserts the node, or refreshes the stored record with the new one. The new
// record wins, except that it never takes away what it does not know: a
// missing home relay, an address it cannot give (empty or "0.0.0.0" without
// a port, or no IP address at all) in place of a stored IP address with its
// port and host name, and node type 0 in place of a relay.
void route_graph_add_node(RouteGraph& graph, dht::NodeRecord record);

// Inserts the link from -> to, or updates the capacity and weight of the
// existing one (in its place).
void route_graph_add_edge(RouteGraph& graph, std::string_view from, std::string_view to, std::uint64_t capacity,
                          std::uint64_t weight);

// Removes every link from -> to.
void route_graph_remove_edge(RouteGraph& graph, std::string_view from, std::string_view to);

// Removes the node's record, its links and every link that leads to it.
void route_graph_remove_node(RouteGraph& graph, std::string_view node);

// The cheapest path from `source` to `target` (both included) with at most
// `max_hops` links, each of at least `min_capacity`. Every node after the
// source needs a usable address, and every node before the target a relay
// record. With `allowed_first_hops` (absent: null), the first link must lead
// into it, so an empty set allows nothing; with `excluded` (absent: null), no
// node after the first hop but the target may be in it. Equal costs go to
// the path of fewer links, then to greater identities, hop by hop from the
// end. None when `max_hops` is 0 or the source is the target.
std::optional<std::vector<std::string>> find_route_path(const RouteGraph& graph, std::string_view source,
                                                        std::string_view target, std::uint64_t min_capacity,
                                                        std::uint64_t max_hops, const IdentitySet* allowed_first_hops,
                                                        const IdentitySet* excluded);

// The relays a node is attached to: the nodes its links lead to that the
// graph holds as relays, sorted by their bytes, each once.
std::vector<std::string> attached_relays(const RouteGraph& graph, std::string_view node);
// Whether `relay` is among them, found without building the list.
bool is_attached_relay(const RouteGraph& graph, std::string_view node, std::string_view relay);

}  // namespace korvane::relay::routing
