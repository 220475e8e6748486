#include "relay/circuit/circuit_queries.hpp"

#include "relay/circuit/eligibility.hpp"

#include <algorithm>

namespace korvane::relay::circuit {
namespace {

bool has_relay_at(const CircuitRecord& record, std::size_t index, std::string_view relay) {
    return record.path.size() > index && record.path[index].identity == relay;
}

}  // namespace

std::vector<CircuitRecord> live_circuit_snapshots(const CircuitManager& manager) {
    std::vector<CircuitRecord> records;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        if (!record.retired) records.push_back(record);
    });
    return records;
}

std::vector<RerouteAlternative> reroute_alternatives(const CircuitManager& manager, std::string_view suspect_id,
                                                     std::string_view owner, std::string_view target,
                                                     std::span<const std::string> attachment_relays,
                                                     std::span<const dht::NodeRecord> suspect_path) {
    const auto suspect_relays = suspect_path.size() >= 2 ? suspect_path.subspan(1) : std::span<const dht::NodeRecord>{};
    std::vector<RerouteAlternative> alternatives;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (id == suspect_id) return;
        if (check_circuit_usable(manager, record, owner, target, attachment_relays) != RouteIneligibility::Eligible)
            return;
        RerouteAlternative alternative{.latency_us = record.latency_us, .id = id};
        const bool has_first = record.path.size() >= 2;
        const bool suspect_has_first = suspect_path.size() >= 2;
        alternative.same_first_relay =
            has_first == suspect_has_first && (!has_first || record.path[1].identity == suspect_path[1].identity);
        if (has_first && suspect_has_first) {
            alternative.shared_relay_count = static_cast<std::uint64_t>(
                std::count_if(record.path.begin() + 1, record.path.end(), [&](const dht::NodeRecord& node) {
                    return std::ranges::any_of(
                        suspect_relays, [&](const dht::NodeRecord& other) { return other.identity == node.identity; });
                }));
        }
        alternatives.push_back(std::move(alternative));
    });
    return alternatives;
}

std::vector<CircuitId> circuits_through_relay_pair(const CircuitManager& manager, std::string_view first,
                                                   std::string_view second) {
    std::vector<CircuitId> ids;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (!record.retired && has_relay_at(record, 1, first) && has_relay_at(record, 2, second)) ids.push_back(id);
    });
    return ids;
}

std::vector<CircuitId> circuits_through_relays(const CircuitManager& manager, std::optional<std::string_view> first,
                                               std::string_view relay) {
    std::vector<CircuitId> ids;
    manager.circuits.for_each([&](const CircuitId& id, const CircuitRecord& record) {
        if (record.retired || record.path.size() < 3) return;
        if (first && !has_relay_at(record, 1, *first)) return;
        if (std::any_of(record.path.begin() + 2, record.path.end(),
                        [&](const dht::NodeRecord& node) { return node.identity == relay; }))
            ids.push_back(id);
    });
    return ids;
}

std::vector<SuspectTargetClaim> foreign_suspect_targets(const CircuitManager& manager, std::string_view excluded) {
    std::vector<SuspectTargetClaim> claims;
    manager.circuit_health.for_each([&](const CircuitId& id, const CircuitHealth& health) {
        if (id == excluded) return;
        for (const std::string& target : health.suspect_targets)
            claims.push_back(SuspectTargetClaim{id, target});
    });
    return claims;
}

}  // namespace korvane::relay::circuit
