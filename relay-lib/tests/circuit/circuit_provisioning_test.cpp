#include "relay/circuit/circuit_provisioning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "relay/circuit/circuit_store.hpp"
#include "support/circuit_pool.hpp"

namespace korvane::relay::circuit {
namespace {

using Identities = std::vector<std::string>;

// A manager with its own routing settings and a route graph built link by
// link; paths are compared as identity sequences.
struct Network {
    explicit Network(double min_required_bps = 0, std::uint64_t max_circuits = 20) {
        auto config = std::make_shared<config::NetworkConfig>();
        config->routing.max_circuits = max_circuits;
        config->routing.circuit_max_blocks = 100;
        config->routing.min_required_bps = min_required_bps;
        manager = new_circuit_manager(std::move(config), clock, runtime.handle());
    }

    void node(const std::string& identity, std::uint8_t type, std::string address = "192.0.2.2",
              std::uint16_t port = 443) {
        std::unique_lock write(manager->route_graph_lock);
        routing::route_graph_add_node(manager->route_graph,
                                      dht::new_node_record(identity, std::move(address), port, type, 1'700'000'000));
    }
    void relays(std::initializer_list<const char*> identities) {
        for (const char* identity : identities)
            node(identity, dht::relay_node_type);
    }
    void link(const std::string& from, const std::string& to, std::uint64_t weight = 1,
              std::uint64_t capacity = 1'000'000) {
        std::unique_lock write(manager->route_graph_lock);
        routing::route_graph_add_edge(manager->route_graph, from, to, capacity, weight);
    }
    // The relays circuits may start at.
    void attach(std::initializer_list<const char*> identities) {
        for (const char* relay : identities)
            ASSERT_TRUE(build_identity_difficulty_policy(*manager, relay, pow::smallest_difficulty(true), 1));
    }
    CircuitId add(std::initializer_list<std::string_view> identities) {
        auto id = register_circuit(*manager, test_support::circuit_path(identities), RegistrationMode::planned);
        EXPECT_TRUE(id);
        return id.value_or("");
    }

    std::set<Identities> paths(std::optional<std::string> terminal = std::nullopt) const {
        std::set<Identities> found;
        manager->circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
            Identities identities;
            for (const auto& n : record.path)
                identities.push_back(n.identity);
            if (!terminal || identities.back() == *terminal) found.insert(identities);
        });
        return found;
    }

    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    std::shared_ptr<CircuitManager> manager;
};

TEST(CircuitProvisioning, NothingWithoutAnAttachedRelay) {
    Network net;
    net.node("o", 0);
    net.relays({"a"});
    net.link("o", "a");
    provision_owner_circuits(*net.manager, "o", 5, false);
    provision_owner_circuits(*net.manager, "o", 5, true);
    EXPECT_TRUE(net.paths().empty());
    EXPECT_FALSE(plan_candidate_path(*net.manager, "o", "a", nullptr, nullptr));
}

TEST(CircuitProvisioning, TheOwnerAndUnusableNodesAreNeverPlanned) {
    Network net;
    net.node("o", dht::relay_node_type);  // the owner is a relay itself
    net.relays({"a", "t"});
    net.node("z-any", dht::relay_node_type, "0.0.0.0");
    net.node("z-empty", dht::relay_node_type, "");
    net.node("z-port", dht::relay_node_type, "192.0.2.5", 0);
    net.link("a", "o");
    for (const char* unusable : {"z-any", "z-empty", "z-port"}) {
        net.link("o", unusable);
        net.link("a", unusable);
        net.link(unusable, "t");
    }
    net.link("o", "a");
    net.attach({"a", "z-any", "z-port"});
    EXPECT_FALSE(plan_candidate_path(*net.manager, "o", "o", nullptr, nullptr));
    EXPECT_FALSE(plan_candidate_path(*net.manager, "o", "t", nullptr, nullptr));
    provision_owner_circuits(*net.manager, "o", 10, false);
    EXPECT_EQ(net.paths(), (std::set<Identities>{{"o", "a"}}));
}

// The owner has a verified circuit o-a-m-t. New paths to t start at other
// first relays; one through m is only a fallback, kept when nothing better
// gives t a second first relay.
TEST(CircuitProvisioning, AVerifiedTerminalIsSpreadOverOtherFirstRelays) {
    struct Row {
        const char* name;
        bool direct_c_to_t;
        std::set<Identities> expected;
    };
    const std::vector<Row> rows = {
        {"only paths through m: the first is kept as fallback", false, {{"o", "a", "m", "t"}, {"o", "b", "m", "t"}}},
        {"a path avoiding m wins over the fallback", true, {{"o", "a", "m", "t"}, {"o", "c", "t"}}},
    };
    for (const Row& row : rows) {
        Network net;
        net.node("o", 0);
        net.relays({"a", "b", "c", "m", "t"});
        for (const char* first : {"a", "b", "c"}) {
            net.link("o", first);
            net.link(first, "m");
        }
        net.link("m", "t");
        if (row.direct_c_to_t) net.link("c", "t", 5);
        net.attach({"a", "b", "c"});
        const auto verified = net.add({"o", "a", "m", "t"});
        add_verified_target(*net.manager, verified, "o");

        provision_owner_circuits(*net.manager, "o", 20, false);
        EXPECT_EQ(net.paths("t"), row.expected) << row.name;
    }
}

TEST(CircuitProvisioning, RetiredAndBackedOffPathsAreNotProposedAgain) {
    enum class State { live, retired, backed_off };
    struct Row {
        const char* name;
        State state;
        std::set<Identities> new_paths;
    };
    // With o-a-t refused, t gets its two first relays from b and c; a live
    // o-a-t already is one of them, so only b is added.
    const std::vector<Row> rows = {
        {"live", State::live, {{"o", "b", "t"}}},
        {"retired", State::retired, {{"o", "b", "t"}, {"o", "c", "t"}}},
        {"backed off", State::backed_off, {{"o", "b", "t"}, {"o", "c", "t"}}},
    };
    for (const Row& row : rows) {
        Network net;
        net.node("o", 0);
        net.relays({"a", "b", "c", "t"});
        for (const char* first : {"a", "b", "c"})
            net.link("o", first);
        net.link("a", "t");
        net.link("b", "t", 5);
        net.link("c", "t", 5);
        net.attach({"a", "b", "c"});
        const auto existing = net.add({"o", "a", "t"});
        if (row.state == State::retired)
            net.manager->circuits.modify(existing, [](CircuitRecord& record) { record.retired = true; });
        if (row.state == State::backed_off) {
            CircuitHealth health;
            health.backoff_until = net.clock->now();
            net.manager->circuit_health.insert(existing, std::move(health));
        }

        provision_owner_circuits(*net.manager, "o", 20, false);
        auto expected = row.new_paths;
        expected.insert({"o", "a", "t"});
        EXPECT_EQ(net.paths("t"), expected) << row.name;
    }
}

TEST(CircuitProvisioning, QuotaStopsRegistrationUnlessForced) {
    const auto two_relays = [](Network& net) {
        net.node("o", 0);
        net.relays({"a", "b"});
        net.link("o", "a");
        net.link("o", "b");
        net.attach({"a", "b"});
    };
    Network quota_one;
    two_relays(quota_one);
    ensure_owner_circuits(*quota_one.manager, "o", 1);
    EXPECT_EQ(quota_one.paths(), (std::set<Identities>{{"o", "a"}}));

    // Two longer circuits fill the quota of 2; forced provisioning registers
    // both planned paths as replacements, each evicting a longer circuit.
    Network full;
    two_relays(full);
    full.add({"o", "x", "y", "z"});
    full.add({"o", "y", "x", "z"});
    const std::set<Identities> long_ones{{"o", "x", "y", "z"}, {"o", "y", "x", "z"}};
    ensure_owner_circuits(*full.manager, "o", 2);
    provision_owner_circuits(*full.manager, "o", 2, false);
    EXPECT_EQ(full.paths(), long_ones);
    provision_owner_circuits(*full.manager, "o", 2, true);
    EXPECT_EQ(full.paths(), (std::set<Identities>{{"o", "a"}, {"o", "b"}}));
}

TEST(CircuitProvisioning, MinimumLinkBandwidthFromTheSettings) {
    const auto capacity = [](double bps) {
        config::NetworkConfig config;
        config.routing.min_required_bps = bps;
        return min_link_capacity(config);
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(capacity(-1), 0u);
    EXPECT_EQ(capacity(std::nan("")), 0u);
    EXPECT_EQ(capacity(50'000.9), 50'000u);
    EXPECT_EQ(capacity(18446744073709549568.0), 18446744073709549568u);  // the largest double below 2^64
    EXPECT_EQ(capacity(18446744073709551616.0), max);
    EXPECT_EQ(capacity(1e30), max);

    struct Row {
        const char* name;
        double min_required_bps;
        std::uint64_t link_capacity;
        bool planned;
    };
    const std::vector<Row> rows = {
        {"1e30 makes every link too slow", 1e30, 1'000'000'000'000, false},
        {"a negative minimum admits a link of capacity 0", -1, 0, true},
        {"a link below the minimum", 50'000, 49'999, false},
        {"a link at the minimum", 50'000, 50'000, true},
    };
    for (const Row& row : rows) {
        Network net(row.min_required_bps);
        net.node("o", 0);
        net.relays({"a"});
        net.link("o", "a", 1, row.link_capacity);
        net.attach({"a"});
        provision_owner_circuits(*net.manager, "o", 5, false);
        EXPECT_EQ(net.paths().size(), row.planned ? 1u : 0u) << row.name;
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
