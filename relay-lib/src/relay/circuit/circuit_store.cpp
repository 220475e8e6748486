#include "relay/circuit/circuit_store.hpp"

#include "relay/circuit/circuit_queries.hpp"

#include <limits>

namespace korvane::relay::circuit {
namespace {

void add_saturating(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

bool starts_at(const CircuitRecord& record, std::string_view owner) {
    return !record.path.empty() && record.path.front().identity == owner;
}

}  // namespace

std::uint64_t count_owner_circuits(const CircuitManager& manager, std::string_view owner) {
    std::uint64_t count = 0;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        if (!record.retired && starts_at(record, owner)) ++count;
    });
    return count;
}

std::optional<CircuitId> find_endpoint_circuit(const CircuitManager& manager, std::string_view first,
                                               std::string_view last) {
    std::optional<CircuitId> found;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired || !starts_at(record, first) || record.path.back().identity != last) return true;
        found = id;
        return false;
    });
    return found;
}

void touch_circuit(CircuitManager& manager, std::string_view id) {
    const auto now = manager.clock->now();
    manager.circuits.modify(id, [&](CircuitRecord& record) {
        add_saturating(record.use_count);
        record.last_used = now;
    });
}

void count_circuit_ack(CircuitManager& manager, std::string_view id) {
    manager.circuits.modify(id, [](CircuitRecord& record) { add_saturating(record.ack_count); });
}

std::optional<std::vector<dht::NodeRecord>> circuit_route(const CircuitManager& manager, std::string_view id) {
    std::optional<std::vector<dht::NodeRecord>> path;
    manager.circuits.visit(id, [&](const CircuitRecord& record) { path = record.path; });
    return path;
}

bool circuit_reaches_target(const CircuitManager& manager, std::string_view id, std::string_view identity) {
    bool reaches = false;
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        reaches = !record.retired && record.verified_targets->contains(identity);
    });
    return reaches;
}

void add_verified_target(CircuitManager& manager, std::string_view id, std::string_view identity) {
    bool added = false;
    manager.circuits.visit(
        id, [&](const CircuitRecord& record) { added = record.verified_targets->insert(std::string(identity)); });
    if (added) manager.quality_generation.fetch_add(1);
}

void forget_verified_target(CircuitManager& manager, std::string_view identity) {
    bool removed = false;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        if (record.verified_targets->remove(identity)) removed = true;
    });
    if (removed) manager.quality_generation.fetch_add(1);
}

bool owner_has_attached_circuit(const CircuitManager& manager, std::string_view owner) {
    bool attached = false;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        attached = !record.retired && record.path.size() >= 2 && starts_at(record, owner) &&
                   manager.relay_difficulty_policies.lookup(record.path[1].identity).has_value();
        return !attached;
    });
    return attached;
}

std::vector<CircuitPathSample> live_circuit_paths(const CircuitManager& manager) {
    std::vector<CircuitPathSample> samples;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (!record.retired && record.path.size() >= 2) samples.push_back(CircuitPathSample{id, record.path});
    });
    return samples;
}

std::vector<CircuitRecord> circuit_candidate_snapshot(const CircuitManager& manager) {
    return live_circuit_snapshots(manager);
}

}  // namespace korvane::relay::circuit
