#include "relay/routing/route_graph.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>

namespace korvane::relay::routing {
namespace {

constexpr std::string_view kUnspecifiedAddress = "0.0.0.0";

bool parses_as_ip_address(const std::string& text) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, text.c_str(), scratch) == 1 || inet_pton(AF_INET6, text.c_str(), scratch) == 1;
}

// What a refresh must not take as the node's new address.
bool unusable_new_address(const dht::NodeRecord& record) {
    if (record.address.empty() || record.address == kUnspecifiedAddress) return record.port == 0;
    return !parses_as_ip_address(record.address);
}

bool worth_keeping(const dht::NodeRecord& stored) {
    return !stored.address.empty() && stored.address != kUnspecifiedAddress && parses_as_ip_address(stored.address);
}

// One search state: a node reached over a number of links.
struct State {
    std::string_view node;
    std::uint64_t hops = 0;
    friend bool operator==(const State&, const State&) = default;
};

struct StateHash {
    platform::hashing::KeyedHash hash;
    std::size_t operator()(const State& s) const { return hash(s.node) ^ (s.hops * 0x9e3779b97f4a7c15ULL); }
};

struct Queued {
    std::string_view node;
    std::uint64_t cost = 0;
    std::uint64_t hops = 0;
};

// Orders the queue so that its top is the smallest cost, then the fewest
// links, then the greatest identity.
struct ComesLater {
    bool operator()(const Queued& a, const Queued& b) const {
        return std::tie(a.cost, a.hops, b.node) > std::tie(b.cost, b.hops, a.node);
    }
};

}  // namespace

RouteGraph new_route_graph() {
    return {};
}

bool has_usable_address(const dht::NodeRecord& node) {
    return !node.address.empty() && node.address != kUnspecifiedAddress && node.port != 0;
}

void route_graph_add_node(RouteGraph& graph, dht::NodeRecord record) {
    const auto found = graph.nodes.find(record.identity);
    if (found == graph.nodes.end()) {
        std::string identity = record.identity;
        graph.nodes.emplace(std::move(identity), std::move(record));
        return;
    }
    const dht::NodeRecord& stored = found->second;
    if (!record.home_relay) record.home_relay = stored.home_relay;
    if (unusable_new_address(record) && worth_keeping(stored)) {
        record.address = stored.address;
        record.port = stored.port;
        record.host_name = stored.host_name;
    }
    if (record.node_type == 0 && stored.node_type == dht::relay_node_type) {
        record.node_type = stored.node_type;
        record.relay = stored.relay;
    }
    found->second = std::move(record);
}

void route_graph_add_edge(RouteGraph& graph, std::string_view from, std::string_view to, std::uint64_t capacity,
                          std::uint64_t weight) {
    auto found = graph.adjacency.find(from);
    if (found == graph.adjacency.end())
        found = graph.adjacency.emplace(std::string(from), std::vector<RouteEdge>{}).first;
    auto& edges = found->second;
    const auto existing = std::find_if(edges.begin(), edges.end(), [&](const RouteEdge& e) { return e.to == to; });
    if (existing != edges.end()) {
        existing->capacity = capacity;
        existing->weight = weight;
        return;
    }
    edges.push_back(RouteEdge{std::string(to), capacity, weight});
}

void route_graph_remove_edge(RouteGraph& graph, std::string_view from, std::string_view to) {
    const auto found = graph.adjacency.find(from);
    if (found == graph.adjacency.end()) return;
    std::erase_if(found->second, [&](const RouteEdge& e) { return e.to == to; });
}

void route_graph_remove_node(RouteGraph& graph, std::string_view node) {
    if (const auto found = graph.nodes.find(node); found != graph.nodes.end()) graph.nodes.erase(found);
    if (const auto found = graph.adjacency.find(node); found != graph.adjacency.end()) graph.adjacency.erase(found);
    for (auto& [from, edges] : graph.adjacency)
        std::erase_if(edges, [&](const RouteEdge& e) { return e.to == node; });
}

std::optional<std::vector<std::string>> find_route_path(const RouteGraph& graph, std::string_view source,
                                                        std::string_view target, std::uint64_t min_capacity,
                                                        std::uint64_t max_hops, const IdentitySet* allowed_first_hops,
                                                        const IdentitySet* excluded) {
    if (max_hops == 0 || source == target) return std::nullopt;

    std::unordered_map<State, std::uint64_t, StateHash> best;
    std::unordered_map<State, State, StateHash> previous;
    std::priority_queue<Queued, std::vector<Queued>, ComesLater> queue;
    best.emplace(State{source, 0}, 0);
    queue.push(Queued{source, 0, 0});

    while (!queue.empty()) {
        const Queued at = queue.top();
        queue.pop();
        const State here{at.node, at.hops};
        if (best.at(here) != at.cost) continue;  // a cheaper way here was found after this one was queued

        if (at.node == target) {
            std::vector<std::string> path;
            for (State step = here;; step = previous.at(step)) {
                path.emplace_back(step.node);
                if (step.hops == 0) break;
            }
            std::reverse(path.begin(), path.end());
            return path;
        }
        if (at.hops >= max_hops) continue;

        const auto edges = graph.adjacency.find(at.node);
        if (edges == graph.adjacency.end()) continue;
        for (const RouteEdge& edge : edges->second) {
            const std::string_view next = edge.to;
            const bool is_target = next == target;
            if (at.hops == 0 && allowed_first_hops && !allowed_first_hops->contains(next)) continue;
            if (at.hops >= 1 && excluded && !is_target && excluded->contains(next)) continue;
            const auto record = graph.nodes.find(next);
            if (record == graph.nodes.end() || !has_usable_address(record->second)) continue;
            if (!is_target && record->second.node_type != dht::relay_node_type) continue;
            if (edge.capacity < min_capacity) continue;
            if (edge.weight > std::numeric_limits<std::uint64_t>::max() - at.cost) continue;
            const std::uint64_t cost = at.cost + edge.weight;
            const State there{next, at.hops + 1};
            if (const auto known = best.find(there); known != best.end() && cost >= known->second) continue;
            best.insert_or_assign(there, cost);
            previous.insert_or_assign(there, here);
            queue.push(Queued{next, cost, at.hops + 1});
        }
    }
    return std::nullopt;
}

namespace {

// Whether the link leads to a node the graph holds as a relay.
bool leads_to_relay(const RouteGraph& graph, const RouteEdge& edge) {
    const auto record = graph.nodes.find(edge.to);
    return record != graph.nodes.end() && record->second.node_type == dht::relay_node_type;
}

}  // namespace

std::vector<std::string> attached_relays(const RouteGraph& graph, std::string_view node) {
    std::vector<std::string> relays;
    const auto edges = graph.adjacency.find(node);
    if (edges == graph.adjacency.end()) return relays;
    for (const RouteEdge& edge : edges->second) {
        if (leads_to_relay(graph, edge)) relays.push_back(edge.to);
    }
    std::sort(relays.begin(), relays.end());
    relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
    return relays;
}

bool is_attached_relay(const RouteGraph& graph, std::string_view node, std::string_view relay) {
    const auto edges = graph.adjacency.find(node);
    if (edges == graph.adjacency.end()) return false;
    return std::ranges::any_of(edges->second,
                               [&](const RouteEdge& edge) { return edge.to == relay && leads_to_relay(graph, edge); });
}

}  // namespace korvane::relay::routing
