#include "relay/circuit/eligibility.hpp"

#include <algorithm>

namespace korvane::relay::circuit {
namespace {

// Whether the circuit's health record (when there is one) lets it carry
// traffic to `target`.
bool healthy_for(const CircuitManager& manager, std::string_view id, std::string_view target) {
    bool healthy = true;
    manager.circuit_health.visit(id, [&](const CircuitHealth& health) {
        healthy = !health.backoff_until && !health.held_targets.contains(target);
    });
    return healthy;
}

}  // namespace

std::string_view to_string(RouteIneligibility verdict) {
    switch (verdict) {
        case RouteIneligibility::MissingCircuit: return "MissingCircuit";
        case RouteIneligibility::Draining: return "Draining";
        case RouteIneligibility::MissingRelayHop: return "MissingRelayHop";
        case RouteIneligibility::OwnerMismatch: return "OwnerMismatch";
        case RouteIneligibility::TargetAttachmentMismatch: return "TargetAttachmentMismatch";
        case RouteIneligibility::MissingRelayDifficultyPolicy: return "MissingRelayDifficultyPolicy";
        case RouteIneligibility::OwnerUnverified: return "OwnerUnverified";
        case RouteIneligibility::HealthUnusable: return "HealthUnusable";
        case RouteIneligibility::Eligible: return "Eligible";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& out, RouteIneligibility verdict) {
    return out << to_string(verdict);
}

RouteIneligibility check_circuit_eligibility(const CircuitManager& manager, const CircuitRecord& record,
                                             std::string_view source, std::span<const std::string> attachment_relays) {
    if (record.retired) return RouteIneligibility::Draining;
    if (record.path.size() < 2) return RouteIneligibility::MissingRelayHop;
    if (record.path.front().identity != source) return RouteIneligibility::OwnerMismatch;
    if (std::ranges::find(attachment_relays, record.path.back().identity) == attachment_relays.end())
        return RouteIneligibility::TargetAttachmentMismatch;
    if (!manager.relay_difficulty_policies.lookup(record.path[1].identity))
        return RouteIneligibility::MissingRelayDifficultyPolicy;
    return RouteIneligibility::Eligible;
}

RouteIneligibility check_circuit_usable(const CircuitManager& manager, const CircuitRecord& record,
                                        std::string_view source, std::string_view target,
                                        std::span<const std::string> attachment_relays) {
    const RouteIneligibility eligibility = check_circuit_eligibility(manager, record, source, attachment_relays);
    if (eligibility != RouteIneligibility::Eligible) return eligibility;
    if (!record.verified_targets->contains(source)) return RouteIneligibility::OwnerUnverified;
    if (!healthy_for(manager, record.id, target)) return RouteIneligibility::HealthUnusable;
    return RouteIneligibility::Eligible;
}

bool circuit_serves_pair(const CircuitManager& manager, std::string_view id, std::string_view source,
                         std::string_view target) {
    bool live = false;
    manager.circuits.visit(
        id, [&](const CircuitRecord& record) { live = !record.retired && record.verified_targets->contains(source); });
    return live && healthy_for(manager, id, target);
}

bool any_usable_circuit(const CircuitManager& manager, std::string_view source, std::string_view target) {
    const std::vector<std::string> attachment = target_attachment_relays(manager, target);
    bool found = false;
    manager.circuits.for_each([&](const CircuitId&, const CircuitRecord& record) {
        found = check_circuit_usable(manager, record, source, target, attachment) == RouteIneligibility::Eligible;
        return !found;
    });
    return found;
}

}  // namespace korvane::relay::circuit
