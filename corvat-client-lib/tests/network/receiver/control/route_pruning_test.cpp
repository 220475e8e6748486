/*
 * Checks what pruning one departed relay does to a table of links, table by table. The cases use
 * symbolic names; the test swaps in the registered identity for "L", builds an adjacency whose
 * links all differ, prunes "D" from it and translates the result back for one comparison. The
 * identity has to be a real one because the pruning is handed the manager and the test names no
 * local node to it.
 */
#include "support/relay_receive_fixture.hpp"

#include <map>

#include "corvat/network/receiver/control/route_pruning.hpp"

namespace korvane::corvat::test {
namespace {

using network::receiver::Adjacency;
using network::receiver::prune_departed_node;

// Node names: "D" the departed relay, "L" the registered local identity,
// anything else another node. Each link carries its own cost and flag,
// which pruning must leave alone.
using Lists = std::map<std::string, std::vector<std::string>>;

struct PruneCase {
    std::string name;
    // When true, links between "D" and "L" survive in both directions, while links between "D" and
    // other nodes still go.
    bool keep_local_links = false;
    Lists before;
    Lists after;
};

class RoutePruningTest : public RelayReceiveTest, public ::testing::WithParamInterface<PruneCase> {
protected:
    std::string real(const std::string& name) const { return name == "L" ? local_ : name; }
    std::string symbolic(const std::string& name) const { return name == local_ ? "L" : name; }
};

const PruneCase kCases[] = {
    {.name = "WithoutLocalLinksNothingNamesTheRelay",
     .before = {{"D", {"L", "N1"}}, {"L", {"D", "N1"}}, {"N1", {"D", "N2"}}},
     .after = {{"D", {}}, {"L", {"N1"}}, {"N1", {"N2"}}}},
    {.name = "LocalLinksKeptInOrderWhileConnected",
     .keep_local_links = true,
     .before = {{"D", {"N1", "L", "N2"}}, {"L", {"N1", "D"}}, {"N1", {"D"}}},
     .after = {{"D", {"L"}}, {"L", {"N1", "D"}}, {"N1", {}}}},
    {.name = "TwoLinksToTheRelayBothGo",
     .before = {{"N1", {"D", "N2", "D"}}, {"N2", {"N1"}}},
     .after = {{"N1", {"N2"}}, {"N2", {"N1"}}}},
    {.name = "RelayAbsentOnlyOthersLoseIt",
     .keep_local_links = true,
     .before = {{"L", {"D"}}, {"N1", {"D", "N2"}}},
     .after = {{"L", {"D"}}, {"N1", {"N2"}}}},
    {.name = "EmptyTableStaysEmpty", .before = {}, .after = {}},
};

TEST_P(RoutePruningTest, DropsTheDepartedRelaysLinks) {
    const PruneCase& c = GetParam();
    Adjacency adjacency;
    // The counter makes links distinguishable: the first gets capacity 1 and weight 101, the
    // second 2 and 102. Even two links from one node to the same neighbour therefore differ.
    std::uint64_t cost = 1;
    for (const auto& [node, neighbours] : c.before) {
        auto& edges = adjacency[real(node)];
        for (const auto& neighbour : neighbours)
            edges.push_back({.to = real(neighbour), .capacity = cost, .weight = 100 + cost++});
    }
    const Adjacency original = adjacency;

    prune_departed_node(adjacency, "D", c.keep_local_links, *manager_);

    Lists after;
    for (const auto& [node, edges] : adjacency) {
        // Indexing creates the entry even when no link is left, so a node that stays with an empty
        // list is told apart from a node that was removed.
        auto& names = after[symbolic(node)];
        for (const auto& edge : edges) {
            names.push_back(symbolic(edge.to));
            // A kept link is the very link that was there.
            const auto& was = original.at(node);
            EXPECT_NE(std::ranges::find(was, edge), was.end()) << node << " -> " << edge.to;
        }
    }
    EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(Tables, RoutePruningTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::corvat::test
