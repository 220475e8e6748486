#include "relay/circuit/planning_inputs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane::relay::circuit {
namespace {

std::vector<dht::NodeRecord> path(std::initializer_list<const char*> identities) {
    std::vector<dht::NodeRecord> nodes;
    for (const char* identity : identities)
        nodes.push_back(dht::new_node_record(identity, "192.0.2.2", 443, dht::relay_node_type, 1'700'000'000));
    return nodes;
}

TEST(RelayOverlapIndex, RecordsFirstAndMiddleRelaysPerTerminal) {
    RelayOverlapIndex index;
    EXPECT_FALSE(path_overlaps_recorded(index, path({"s", "b", "c", "t"}))) << "empty index";
    record_path_overlap(index, path({"s"}));
    EXPECT_TRUE(index.empty()) << "a path of one node is ignored";

    record_path_overlap(index, path({"s", "a", "t"}));
    ASSERT_TRUE(index.contains("t"));
    EXPECT_EQ(index.at("t").first_relays, routing::IdentitySet{"a"});
    EXPECT_TRUE(index.at("t").middle_relays.empty());
    EXPECT_FALSE(path_overlaps_recorded(index, path({"s", "b", "c", "t"})));

    record_path_overlap(index, path({"s", "b", "c", "t"}));
    EXPECT_EQ(index.at("t").first_relays, (routing::IdentitySet{"a", "b"}));
    EXPECT_EQ(index.at("t").middle_relays, routing::IdentitySet{"c"});

    const std::vector<std::pair<std::vector<dht::NodeRecord>, bool>> rows = {
        {path({"s", "d", "c", "t"}), true},
        {path({"s", "d", "e", "c", "t"}), true},
        {path({"s", "c", "d", "t"}), false},  // c as first relay is not a middle relay
        {path({"s", "d", "t"}), false},       // no middle relay
        {path({"s", "d", "c", "u"}), false},  // another terminal
        {{}, false},
    };
    for (const auto& [candidate, want] : rows)
        EXPECT_EQ(path_overlaps_recorded(index, candidate), want) << candidate.size() << " nodes";
}

struct FakeIdentities : RegisteredIdentityTable {
    std::vector<std::string> keys;
    void visit_registered_identities(const std::function<void(std::string_view)>& visit) const override {
        for (const auto& key : keys)
            visit(key);
    }
};

struct FakeConnection : RelayConnectionEntry {
    bool open = false;
    std::optional<std::string> identity;
    bool relay_connection_is_open() const override { return open; }
    std::optional<std::string> authenticated_relay_identity() const override { return identity; }
};

struct FakeConnections : RelayConnectionTable {
    std::vector<FakeConnection> entries;
    void visit_relay_connections(const std::function<void(const RelayConnectionEntry&)>& visit) const override {
        for (const auto& entry : entries)
            visit(entry);
    }
};

TEST(PlanningInputs, CollectorsCopyRegisteredIdentitiesAndAuthenticatedOpenRelays) {
    FakeIdentities identities;
    identities.keys = {"alice", "bob", std::string("\0\1", 2)};
    EXPECT_EQ(collect_registered_identities(identities),
              (routing::IdentitySet{"alice", "bob", std::string("\0\1", 2)}));

    FakeConnections connections;
    const auto connection = [](bool open, std::optional<std::string> identity) {
        FakeConnection c;
        c.open = open;
        c.identity = std::move(identity);
        return c;
    };
    connections.entries = {
        connection(true, "r1"),  connection(true, std::nullopt),  // open, not yet authenticated
        connection(false, "r2"),                                  // closed
        connection(true, "r3"),  connection(true, "r1"),          // a second connection to r1
    };
    EXPECT_EQ(collect_connected_relays(connections), (routing::IdentitySet{"r1", "r3"}));
    EXPECT_TRUE(collect_connected_relays(FakeConnections{}).empty());
}

}  // namespace
}  // namespace korvane::relay::circuit
