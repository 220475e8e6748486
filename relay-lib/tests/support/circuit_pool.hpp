// Test helper: a circuit manager on a manual clock, with node records and
// paths made from short identities ("owner", "r1", ...). Header only.
#pragma once

#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_registration.hpp"

#include "platform/runtime/runtime.hpp"
#include "support/pow_printing.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::test_support {

inline dht::NodeRecord client_node(std::string_view identity) {
    return dht::new_node_record(std::string(identity), "192.0.2.1", 4000, 0, 1'700'000'000);
}

inline dht::NodeRecord relay_node(std::string_view identity) {
    return dht::new_node_record(std::string(identity), "192.0.2.2", 443, dht::relay_node_type, 1'700'000'000);
}

// The owner, then relays.
inline std::vector<dht::NodeRecord> circuit_path(std::initializer_list<std::string_view> identities) {
    std::vector<dht::NodeRecord> path;
    for (std::string_view identity : identities)
        path.push_back(path.empty() ? client_node(identity) : relay_node(identity));
    return path;
}

struct CircuitPool {
    explicit CircuitPool(std::uint64_t max_circuits = 10) {
        auto config = std::make_shared<config::NetworkConfig>();
        config->routing.max_circuits = max_circuits;
        config->routing.circuit_max_blocks = 100;
        manager = circuit::new_circuit_manager(std::move(config), clock, runtime.handle());
    }

    circuit::CircuitId add(std::initializer_list<std::string_view> identities,
                           circuit::RegistrationMode mode = circuit::RegistrationMode::planned) {
        auto id = circuit::register_circuit(*manager, circuit_path(identities), mode);
        EXPECT_TRUE(id) << "the pool refused a test circuit";
        return id.value_or("");
    }

    // Makes `target` a client attached to each of `relays` in the route graph.
    void attach(std::string_view target, std::initializer_list<std::string_view> relays) {
        std::unique_lock write(manager->route_graph_lock);
        routing::route_graph_add_node(manager->route_graph, client_node(target));
        for (std::string_view relay : relays) {
            routing::route_graph_add_node(manager->route_graph, relay_node(relay));
            routing::route_graph_add_edge(manager->route_graph, target, relay, 1, 1);
        }
    }

    // A circuit that passes every usability check from its owner to targets
    // attached to its last relay: the first relay gets a difficulty policy
    // and the owner is verified.
    circuit::CircuitId add_usable(std::initializer_list<std::string_view> identities) {
        const auto id = add(identities);
        const auto path = circuit_path(identities);
        EXPECT_TRUE(circuit::build_identity_difficulty_policy(*manager, path[1].identity, pow::express(1), 1));
        manager->circuits.visit(
            id, [&](const circuit::CircuitRecord& record) { record.verified_targets->insert(path[0].identity); });
        return id;
    }

    // The circuit's path round trip, as a stored verification sets it.
    void set_latency(std::string_view id, std::optional<unsigned __int128> latency_us) {
        manager->circuits.modify(id, [&](circuit::CircuitRecord& record) { record.latency_us = latency_us; });
    }

    // The difficulty and work quantum a relay demands of every identity.
    void set_policy(std::string_view relay, const pow::Difficulty& difficulty, std::uint32_t work_quantum = 1) {
        EXPECT_TRUE(circuit::build_identity_difficulty_policy(*manager, relay, difficulty, work_quantum));
    }

    circuit::CircuitRecord record(std::string_view id) const {
        auto found = manager->circuits.get(id);
        EXPECT_TRUE(found) << "no circuit " << id;
        return found.value_or(circuit::CircuitRecord{});
    }

    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    std::shared_ptr<circuit::CircuitManager> manager;
};

}  // namespace korvane::relay::test_support
