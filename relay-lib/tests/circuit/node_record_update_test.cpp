#include "relay/circuit/node_record_update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/circuit/circuit_store.hpp"
#include "support/circuit_pool.hpp"

namespace korvane::relay::circuit {
namespace {

using dht::gossip::NodeInfo;
using dht::gossip::NodeType;
using test_support::CircuitPool;

std::optional<dht::NodeRecord> stored(const CircuitManager& m, const std::string& identity) {
    std::shared_lock read(m.route_graph_lock);
    const auto found = m.route_graph.nodes.find(identity);
    if (found == m.route_graph.nodes.end()) return std::nullopt;
    return found->second;
}

std::vector<routing::RouteEdge> links(const CircuitManager& m, const std::string& from) {
    std::shared_lock read(m.route_graph_lock);
    const auto found = m.route_graph.adjacency.find(from);
    return found == m.route_graph.adjacency.end() ? std::vector<routing::RouteEdge>{} : found->second;
}

NodeInfo client(std::string key, std::optional<std::string> address, std::uint8_t origin = 0) {
    return NodeInfo{.pub_key = std::move(key), .address = std::move(address), .origin = origin};
}

TEST(ApplyNodeRecord, StoresTheAddressTheRecordGives) {
    struct Row {
        const char* name;
        std::optional<std::string> address;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> host_name;
    };
    const std::vector<Row> rows = {
        {"no address", std::nullopt, "0.0.0.0", 0, std::nullopt},
        {"IPv4 socket address", "192.0.2.9:443", "192.0.2.9", 443, std::nullopt},
        {"plus sign before the port", "192.0.2.9:+80", "192.0.2.9", 80, std::nullopt},
        {"bracketed IPv6", "[2001:0db8:0:0::1]:443", "2001:db8::1", 443, std::nullopt},
        {"port 0", "192.0.2.9:0", "0.0.0.0", 0, std::nullopt},
        {"port 65,535", "192.0.2.9:65535", "192.0.2.9", 65535, std::nullopt},
        {"port 65,536", "192.0.2.9:65536", "0.0.0.0", 0, std::nullopt},
        {"negative port", "192.0.2.9:-1", "0.0.0.0", 0, std::nullopt},
        {"nothing after the colon", "192.0.2.9:", "0.0.0.0", 0, std::nullopt},
        {"a lone plus sign", "192.0.2.9:+", "0.0.0.0", 0, std::nullopt},
        {"no colon", "192.0.2.9", "0.0.0.0", 0, std::nullopt},
        {"empty host", ":443", "0.0.0.0", 0, std::nullopt},
        {"host name", "relay.example.net:8443", "relay.example.net", 8443, "relay.example.net"},
        {"bracketed host name", "[relay.example.net]:+8443", "relay.example.net", 8443, "relay.example.net"},
    };
    for (const Row& row : rows) {
        CircuitPool pool;
        const auto applied = apply_node_record(*pool.manager, "relay", client("node", row.address));
        EXPECT_EQ(applied, (NodeRecordApplied{.handled = true, .changed = true})) << row.name;
        const auto record = stored(*pool.manager, "node");
        ASSERT_TRUE(record) << row.name;
        EXPECT_EQ(record->address, row.host) << row.name;
        EXPECT_EQ(record->port, row.port) << row.name;
        EXPECT_EQ(record->host_name, row.host_name) << row.name;
        EXPECT_FALSE(record->relay) << row.name;
    }
}

TEST(ApplyNodeRecord, AddsTheAttachmentRelayAndLinksItBothWays) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    NodeInfo node = client("node", "192.0.2.9:443");
    node.home_relay = "home";
    ASSERT_TRUE(apply_node_record(m, "reporter", node).changed);

    const auto home = stored(m, "home");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->address, "0.0.0.0");
    EXPECT_EQ(home->port, 0);
    EXPECT_TRUE(home->relay);
    EXPECT_FALSE(stored(m, "reporter")) << "the home relay is the attachment, not the reporter";
    const routing::RouteEdge to_home{"home", kAttachmentLinkCapacity, kAttachmentLinkWeight};
    const routing::RouteEdge to_node{"node", kAttachmentLinkCapacity, kAttachmentLinkWeight};
    EXPECT_EQ(links(m, "node"), std::vector{to_home});
    EXPECT_EQ(links(m, "home"), std::vector{to_node});

    // Without a home relay the reporter is the attachment.
    ASSERT_TRUE(apply_node_record(m, "reporter", client("other", std::nullopt)).changed);
    EXPECT_TRUE(stored(m, "reporter"));
    EXPECT_EQ(links(m, "other").size(), 1u);

    // A link whose figures differ is put right, and that is a change.
    {
        std::unique_lock write(m.route_graph_lock);
        routing::route_graph_add_edge(m.route_graph, "home", "node", 1, 1);
    }
    EXPECT_TRUE(apply_node_record(m, "reporter", node).changed);
    EXPECT_EQ(links(m, "home"), std::vector{to_node});
    EXPECT_FALSE(apply_node_record(m, "reporter", node).changed);
}

TEST(ApplyNodeRecord, ANodeAttachedToItselfGetsNoLinks) {
    CircuitPool pool;
    NodeInfo relay{.pub_key = "relay", .node_type = NodeType::Relay, .address = "192.0.2.9:443", .home_relay = "relay"};
    EXPECT_TRUE(apply_node_record(*pool.manager, "reporter", relay).changed);
    EXPECT_TRUE(links(*pool.manager, "relay").empty());
    EXPECT_TRUE(stored(*pool.manager, "relay")->relay);
    EXPECT_FALSE(stored(*pool.manager, "reporter"));
}

TEST(ApplyNodeRecord, ChangeIsJudgedOnWhatTheMergeStored) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto version = [&] { return m.route_graph_version.load(); };

    ASSERT_TRUE(apply_node_record(m, "relay", client("node", "192.0.2.9:443")).changed);
    EXPECT_EQ(version(), 1u);

    // The same record again: nothing changed, nobody is woken.
    EXPECT_EQ(apply_node_record(m, "relay", client("node", "192.0.2.9:443")),
              (NodeRecordApplied{.handled = true, .changed = false}));
    EXPECT_EQ(version(), 1u);

    // An address the merge ignores in favour of the stored one is no change.
    EXPECT_FALSE(apply_node_record(m, "relay", client("node", std::nullopt)).changed);
    EXPECT_FALSE(apply_node_record(m, "relay", client("node", "relay.example.net:443")).changed);
    EXPECT_EQ(stored(m, "node")->address, "192.0.2.9");
    EXPECT_EQ(stored(m, "node")->host_name, std::nullopt);
    EXPECT_EQ(version(), 1u);

    // A new port, or a new node type, is.
    EXPECT_TRUE(apply_node_record(m, "relay", client("node", "192.0.2.9:444")).changed);
    NodeInfo as_relay = client("node", "192.0.2.9:444");
    as_relay.node_type = NodeType::Relay;
    EXPECT_TRUE(apply_node_record(m, "relay", as_relay).changed);
    EXPECT_TRUE(stored(m, "node")->relay);
    EXPECT_EQ(version(), 3u);
}

TEST(ApplyNodeRecord, OriginTwoWakesRouteUsersEvenWithoutAChange) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    const auto id = pool.add({"owner", "r1"});
    add_verified_target(m, id, "node");
    ASSERT_TRUE(apply_node_record(m, "r1", client("node", "192.0.2.9:443")).changed);
    EXPECT_FALSE(circuit_reaches_target(m, id, "node")) << "a changed node is forgotten by the circuits";
    add_verified_target(m, id, "node");

    const auto generation = m.quality_generation.load();
    auto waiter = m.route_change_notify.subscribe();
    const auto applied = apply_node_record(m, "r1", client("node", "192.0.2.9:443", kOriginAlwaysNotifies));
    EXPECT_EQ(applied, (NodeRecordApplied{.handled = true, .changed = false}));
    EXPECT_EQ(m.route_graph_version.load(), 2u);
    EXPECT_FALSE(circuit_reaches_target(m, id, "node"));
    EXPECT_GT(m.quality_generation.load(), generation);
    // The wake-up happened after the subscription, so this wait ends at once.
    EXPECT_TRUE(pool.runtime.block_on(waiter.wait()));
}

// A reader that holds the read lock sees each node with its attachment and
// both links, or none of them.
TEST(ApplyNodeRecord, ReadersSeeAnUpdateWholeOrNotAtAll) {
    CircuitPool pool;
    CircuitManager& m = *pool.manager;
    constexpr int nodes = 400;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> checks{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::shared_lock read(m.route_graph_lock);
            const auto& g = m.route_graph;
            for (int i = 0; i < nodes; ++i) {
                const std::string node = "node" + std::to_string(i);
                const std::string home = "home" + std::to_string(i);
                const auto count_links = [&](const std::string& from) {
                    const auto found = g.adjacency.find(from);
                    return found == g.adjacency.end() ? 0 : static_cast<int>(found->second.size());
                };
                const int parts =
                    int(g.nodes.contains(node)) + int(g.nodes.contains(home)) + count_links(node) + count_links(home);
                if (parts != 0 && parts != 4) torn.fetch_add(1);
            }
            checks.fetch_add(1);
        }
    });
    for (int i = 0; i < nodes; ++i) {
        NodeInfo info = client("node" + std::to_string(i), "192.0.2.9:443");
        info.home_relay = "home" + std::to_string(i);
        apply_node_record(m, "reporter", info);
    }
    while (checks.load() < 2)
        std::this_thread::yield();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(m.route_graph_version.load(), static_cast<std::uint64_t>(nodes));
}

}  // namespace
}  // namespace korvane::relay::circuit
