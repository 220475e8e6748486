#include "relay/routing/route_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvane::relay::routing {
namespace {

using Path = std::vector<std::string>;

dht::NodeRecord node(std::string identity, std::uint8_t type, std::string address = "192.0.2.7",
                     std::uint16_t port = 443) {
    return dht::new_node_record(std::move(identity), std::move(address), port, type, 1'700'000'000);
}

void link(RouteGraph& graph, const std::string& from, const std::string& to, std::uint64_t weight,
          std::uint64_t capacity = 1'000'000) {
    route_graph_add_edge(graph, from, to, capacity, weight);
}

std::optional<Path> search(const RouteGraph& graph, const std::string& source, const std::string& target,
                           std::uint64_t max_hops, std::uint64_t min_capacity = 1'000'000,
                           const IdentitySet* allowed = nullptr, const IdentitySet* excluded = nullptr) {
    return find_route_path(graph, source, target, min_capacity, max_hops, allowed, excluded);
}

// Small graphs that show one rule each.
TEST(FindRoutePath, Fixtures) {
    const IdentitySet none;
    const IdentitySet only_b{"b"};
    const IdentitySet not_b{"b"};
    struct Row {
        const char* name;
        std::function<void(RouteGraph&)> build;
        std::string source, target;
        std::uint64_t max_hops, min_capacity;
        const IdentitySet* allowed;
        const IdentitySet* excluded;
        std::optional<Path> expected;
    };
    // s -> a -> t and s -> b -> t, both relays, cost 2 each.
    const auto diamond = [](RouteGraph& g) {
        for (const char* id : {"s", "a", "b"})
            route_graph_add_node(g, node(id, 1));
        route_graph_add_node(g, node("t", 0));
        for (const auto& [from, to] : {std::pair{"s", "a"}, {"a", "t"}, {"s", "b"}, {"b", "t"}})
            link(g, from, to, 1);
    };
    const std::vector<Row> rows{
        {"source is target", diamond, "s", "s", 3, 0, nullptr, nullptr, std::nullopt},
        {"no hops allowed", diamond, "s", "t", 0, 0, nullptr, nullptr, std::nullopt},
        {"equal cost and hops: greater identity", diamond, "s", "t", 3, 0, nullptr, nullptr, Path{"s", "b", "t"}},
        {"first hops limited", diamond, "s", "t", 3, 0, &only_b, nullptr, Path{"s", "b", "t"}},
        {"an empty first-hop set allows nothing", diamond, "s", "t", 3, 0, &none, nullptr, std::nullopt},
        {"the first hop is not checked for exclusion", diamond, "s", "t", 3, 0, nullptr, &not_b, Path{"s", "b", "t"}},
        {"an excluded later hop",
         [](RouteGraph& g) {
             for (const char* id : {"a", "b", "c", "t"})
                 route_graph_add_node(g, node(id, 1));
             link(g, "s", "a", 1);
             link(g, "a", "b", 1);
             link(g, "a", "c", 1);
             link(g, "b", "t", 1);
             link(g, "c", "t", 1);
         },
         "s", "t", 3, 0, nullptr, &not_b, Path{"s", "a", "c", "t"}},
        {"an excluded target is still reached",
         [](RouteGraph& g) {
             for (const char* id : {"a", "b"})
                 route_graph_add_node(g, node(id, 1));
             link(g, "s", "a", 1);
             link(g, "a", "b", 1);
         },
         "s", "b", 3, 0, nullptr, &not_b, Path{"s", "a", "b"}},
        {"one hop short", diamond, "s", "t", 1, 0, nullptr, nullptr, std::nullopt},
        {"equal cost: fewer hops",
         [](RouteGraph& g) {
             for (const char* id : {"s", "a", "b", "t"})
                 route_graph_add_node(g, node(id, 1));
             link(g, "s", "a", 1);
             link(g, "a", "b", 1);
             link(g, "b", "t", 1);
             link(g, "s", "t", 3);
         },
         "s", "t", 3, 0, nullptr, nullptr, Path{"s", "t"}},
        {"a client is no intermediate, but may be the target",
         [](RouteGraph& g) {
             route_graph_add_node(g, node("c", 0));
             route_graph_add_node(g, node("t", 0));
             link(g, "s", "c", 1);
             link(g, "c", "t", 1);
             link(g, "s", "t", 9);
         },
         "s", "t", 3, 0, nullptr, nullptr, Path{"s", "t"}},
        {"target at 0.0.0.0",
         [](RouteGraph& g) {
             route_graph_add_node(g, node("t", 1, "0.0.0.0"));
             link(g, "s", "t", 1);
         },
         "s", "t", 3, 0, nullptr, nullptr, std::nullopt},
        {"target without a port",
         [](RouteGraph& g) {
             route_graph_add_node(g, node("t", 1, "192.0.2.9", 0));
             link(g, "s", "t", 1);
         },
         "s", "t", 3, 0, nullptr, nullptr, std::nullopt},
        {"capacity below the minimum",
         [](RouteGraph& g) {
             route_graph_add_node(g, node("t", 1));
             link(g, "s", "t", 1);
         },
         "s", "t", 3, 1'000'001, nullptr, nullptr, std::nullopt},
        {"a cost that would overflow",
         [](RouteGraph& g) {
             for (const char* id : {"a", "t"})
                 route_graph_add_node(g, node(id, 1));
             link(g, "s", "a", std::numeric_limits<std::uint64_t>::max());
             link(g, "a", "t", 1);
         },
         "s", "t", 3, 0, nullptr, nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RouteGraph graph = new_route_graph();
        row.build(graph);
        EXPECT_EQ(search(graph, row.source, row.target, row.max_hops, row.min_capacity, row.allowed, row.excluded),
                  row.expected);
    }
}

// The search against every walk of the graph. A walk follows the search's
// rules per step; among the cheapest walks to the target it takes the one of
// fewest links, and on each step back from the target the predecessor whose
// own cheapest cost is smallest, then whose identity is greatest (the order in
// which the search settles them).
struct Problem {
    std::string source, target;
    std::uint64_t max_hops = 0, min_capacity = 0;
    std::optional<IdentitySet> allowed, excluded;
};

bool may_step(const RouteGraph& graph, const Problem& p, std::uint64_t hops, const RouteEdge& edge) {
    if (hops == 0 && p.allowed && !p.allowed->contains(edge.to)) return false;
    if (hops >= 1 && p.excluded && edge.to != p.target && p.excluded->contains(edge.to)) return false;
    const auto record = graph.nodes.find(edge.to);
    if (record == graph.nodes.end() || !has_usable_address(record->second)) return false;
    if (edge.to != p.target && record->second.node_type != dht::relay_node_type) return false;
    return edge.capacity >= p.min_capacity;
}

std::optional<Path> brute_force(const RouteGraph& graph, const Problem& p) {
    if (p.max_hops == 0 || p.source == p.target) return std::nullopt;
    // Cheapest cost of a walk of exactly h links to each node, and the
    // edges that walks take: (node, h) -> cost; (to, h) <- (from, weight).
    std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> cheapest;
    std::map<std::pair<std::string, std::uint64_t>, std::vector<std::pair<std::string, std::uint64_t>>> into;
    const std::function<void(const std::string&, std::uint64_t, std::uint64_t)> walk =
        [&](const std::string& at, std::uint64_t hops, std::uint64_t cost) {
            const auto key = std::pair{at, hops};
            if (const auto known = cheapest.find(key); known == cheapest.end() || cost < known->second)
                cheapest[key] = cost;
            if (at == p.target || hops == p.max_hops) return;
            const auto edges = graph.adjacency.find(at);
            if (edges == graph.adjacency.end()) return;
            for (const RouteEdge& edge : edges->second) {
                if (!may_step(graph, p, hops, edge)) continue;
                into[{edge.to, hops + 1}].emplace_back(at, edge.weight);
                walk(edge.to, hops + 1, cost + edge.weight);
            }
        };
    walk(p.source, 0, 0);

    std::optional<std::pair<std::uint64_t, std::uint64_t>> best;  // (cost, hops)
    for (std::uint64_t h = 1; h <= p.max_hops; ++h)
        if (const auto found = cheapest.find({p.target, h}); found != cheapest.end())
            best = std::min(best.value_or(std::pair{found->second, h}), std::pair{found->second, h});
    if (!best) return std::nullopt;

    Path path{p.target};
    std::uint64_t cost = best->first;
    for (std::uint64_t h = best->second; h > 0; --h) {
        std::optional<std::pair<std::uint64_t, std::string>> chosen;  // (its cost, identity)
        for (const auto& [from, weight] : into[{path.back(), h}]) {
            const std::uint64_t before = cheapest.at({from, h - 1});
            if (before + weight != cost) continue;
            if (!chosen || before < chosen->first || (before == chosen->first && from > chosen->second))
                chosen.emplace(before, from);
        }
        path.push_back(chosen->second);
        cost = chosen->first;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

TEST(FindRoutePath, AgreesWithEveryWalkOnRandomGraphs) {
    std::mt19937_64 random(46);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h"};
    std::size_t found = 0;
    for (int round = 0; round < 10000; ++round) {
        const std::size_t count = 2 + random() % 7;
        const std::vector<std::string> ids(names.begin(), names.begin() + static_cast<long>(count));
        RouteGraph graph = new_route_graph();
        for (const auto& id : ids) {
            if (chance(5)) continue;  // known only by its links
            const std::uint8_t type = chance(75) ? dht::relay_node_type : 0;
            std::string address = chance(8) ? "0.0.0.0" : "192.0.2.1";
            const std::uint16_t port = chance(5) ? 0 : 443;
            route_graph_add_node(graph, node(id, type, std::move(address), port));
        }
        // Half the graphs have equal weights, where ties are common.
        const bool flat = chance(50);
        for (const auto& from : ids)
            for (const auto& to : ids)
                if (from != to && chance(35))
                    link(graph, from, to, flat ? 1 : random() % 4, chance(15) ? 999'999 : 1'000'000);

        Problem p;
        p.source = ids[random() % count];
        p.target = ids[random() % count];
        p.max_hops = random() % 5;
        p.min_capacity = chance(50) ? 1'000'000 : 0;
        const auto some = [&](int percent) {
            IdentitySet set;
            for (const auto& id : ids)
                if (chance(percent)) set.insert(id);
            return set;
        };
        if (chance(40)) p.allowed = chance(10) ? IdentitySet{} : some(60);
        if (chance(40)) p.excluded = some(30);

        const auto expected = brute_force(graph, p);
        const auto actual = search(graph, p.source, p.target, p.max_hops, p.min_capacity,
                                   p.allowed ? &*p.allowed : nullptr, p.excluded ? &*p.excluded : nullptr);
        ASSERT_EQ(actual, expected) << "round " << round << ", " << p.source << " to " << p.target;
        found += expected.has_value();
    }
    EXPECT_GT(found, 1500u);  // the rounds are not all trivially empty
}

TEST(RouteGraph, EdgesAreUpdatedInPlaceAndRemovedWithTheirNodes) {
    RouteGraph graph = new_route_graph();
    link(graph, "a", "b", 10, 5);
    link(graph, "a", "c", 1);
    link(graph, "a", "b", 3, 7);
    EXPECT_EQ(graph.adjacency.at("a"), (std::vector<RouteEdge>{{"b", 7, 3}, {"c", 1'000'000, 1}}));

    route_graph_remove_edge(graph, "a", "c");
    route_graph_remove_edge(graph, "x", "a");  // no edges: nothing happens
    EXPECT_EQ(graph.adjacency.at("a"), (std::vector<RouteEdge>{{"b", 7, 3}}));

    route_graph_add_node(graph, node("b", 1));
    link(graph, "b", "a", 1);
    link(graph, "c", "b", 1);
    route_graph_remove_node(graph, "b");
    EXPECT_FALSE(graph.nodes.contains("b"));
    EXPECT_FALSE(graph.adjacency.contains("b"));
    EXPECT_TRUE(graph.adjacency.at("a").empty());
    EXPECT_TRUE(graph.adjacency.at("c").empty());
}

// Refreshing a known node: the new record wins, except where it says less
// than the stored one.
TEST(RouteGraph, RefreshingANodeKeepsWhatTheNewRecordDoesNotKnow) {
    struct Row {
        const char* name;
        dht::NodeRecord stored, fresh;
        std::string address;
        std::uint16_t port;
        std::uint8_t type;
        std::optional<std::string> home_relay;
    };
    const auto with_home = [](dht::NodeRecord r, std::string home) {
        r.home_relay = std::move(home);
        return r;
    };
    const std::vector<Row> rows{
        {"new address and port", node("n", 1, "192.0.2.1", 1), node("n", 1, "2001:db8::1", 2), "2001:db8::1", 2, 1,
         std::nullopt},
        {"0.0.0.0 without a port", node("n", 1, "192.0.2.1", 1), node("n", 0, "0.0.0.0", 0), "192.0.2.1", 1, 1,
         std::nullopt},
        {"empty without a port", node("n", 1, "192.0.2.1", 1), node("n", 1, "", 0), "192.0.2.1", 1, 1, std::nullopt},
        {"0.0.0.0 with a port", node("n", 1, "192.0.2.1", 1), node("n", 1, "0.0.0.0", 9), "0.0.0.0", 9, 1,
         std::nullopt},
        {"not an IP address", node("n", 1, "192.0.2.1", 1), node("n", 1, "relay.example", 9), "192.0.2.1", 1, 1,
         std::nullopt},
        {"nothing worth keeping", node("n", 1, "0.0.0.0", 1), node("n", 1, "", 0), "", 0, 1, std::nullopt},
        {"stored text is no address", node("n", 1, "relay.example", 1), node("n", 1, "0.0.0.0", 0), "0.0.0.0", 0, 1,
         std::nullopt},
        {"type 0 does not demote a relay", node("n", 1), node("n", 0), "192.0.2.7", 443, 1, std::nullopt},
        {"another type does", node("n", 1), node("n", 2), "192.0.2.7", 443, 2, std::nullopt},
        {"a client stays a client", node("n", 0), node("n", 0), "192.0.2.7", 443, 0, std::nullopt},
        {"no home relay keeps the stored one", with_home(node("n", 0), "r1"), node("n", 0), "192.0.2.7", 443, 0, "r1"},
        {"a new home relay replaces it", with_home(node("n", 0), "r1"), with_home(node("n", 0), "r2"), "192.0.2.7", 443,
         0, "r2"},
    };
    for (Row row : rows) {
        SCOPED_TRACE(row.name);
        RouteGraph graph = new_route_graph();
        route_graph_add_node(graph, row.stored);
        row.fresh.last_seen = 1'800'000'000;
        row.fresh.first_counter = 5;
        row.fresh.second_counter = 6;
        route_graph_add_node(graph, row.fresh);
        const dht::NodeRecord& merged = graph.nodes.at("n");
        EXPECT_EQ(merged.address, row.address);
        EXPECT_EQ(merged.port, row.port);
        EXPECT_EQ(merged.node_type, row.type);
        EXPECT_EQ(merged.relay, row.type == dht::relay_node_type);
        EXPECT_EQ(merged.home_relay, row.home_relay);
        EXPECT_EQ(merged.last_seen, 1'800'000'000u);
        EXPECT_EQ(merged.first_counter, 5u);
        EXPECT_EQ(merged.second_counter, 6u);
    }
}

// A node's attached relays are the relays its links lead to; the single
// question of whether one relay is among them has the same answer.
TEST(RouteGraph, AttachedRelaysAreTheLinkedRelaysOnly) {
    RouteGraph graph;
    route_graph_add_node(graph, node("c", 0));
    route_graph_add_node(graph, node("r2", dht::relay_node_type));
    route_graph_add_node(graph, node("r1", dht::relay_node_type));
    route_graph_add_node(graph, node("x", 0));
    route_graph_add_node(graph, node("r9", dht::relay_node_type));
    for (const char* to : {"r2", "r1", "x", "gone"})
        link(graph, "c", to, 1);
    EXPECT_EQ(attached_relays(graph, "c"), (Path{"r1", "r2"}));
    EXPECT_TRUE(attached_relays(graph, "nobody").empty());
    for (const char* relay : {"r1", "r2", "x", "gone", "r9", "c"}) {
        const Path listed = attached_relays(graph, "c");
        EXPECT_EQ(is_attached_relay(graph, "c", relay), std::ranges::find(listed, relay) != listed.end()) << relay;
    }
    EXPECT_FALSE(is_attached_relay(graph, "nobody", "r1"));
}

}  // namespace
}  // namespace korvane::relay::routing
