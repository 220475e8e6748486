#include "relay/circuit/eligibility.hpp"

#include <algorithm>

#include "relay/circuit/circuit_sessions.hpp"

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

// The checks of `check_circuit_eligibility`, with the attachment of the
// circuit's last relay answered by `attached(relay)`.
template <class Attached>
RouteIneligibility eligibility_of(const CircuitManager& manager, const CircuitRecord& record, std::string_view source,
                                  Attached&& attached) {
    if (record.retired) return RouteIneligibility::Draining;
    if (record.path.size() < 2) return RouteIneligibility::MissingRelayHop;
    if (record.path.front().identity != source) return RouteIneligibility::OwnerMismatch;
    if (!attached(std::string_view(record.path.back().identity))) return RouteIneligibility::TargetAttachmentMismatch;
    if (!manager.relay_difficulty_policies.lookup(record.path[1].identity))
        return RouteIneligibility::MissingRelayDifficultyPolicy;
    return RouteIneligibility::Eligible;
}

// The checks of `check_circuit_usable`, the attachment answered the same way.
template <class Attached>
RouteIneligibility usability_of(const CircuitManager& manager, const CircuitRecord& record, std::string_view source,
                                std::string_view target, Attached&& attached) {
    const RouteIneligibility eligibility = eligibility_of(manager, record, source, attached);
    if (eligibility != RouteIneligibility::Eligible) return eligibility;
    if (!record.verified_targets->contains(source)) return RouteIneligibility::OwnerUnverified;
    if (!healthy_for(manager, record.id, target)) return RouteIneligibility::HealthUnusable;
    return RouteIneligibility::Eligible;
}

auto listed_in(std::span<const std::string> relays) {
    return [relays](std::string_view relay) { return std::ranges::find(relays, relay) != relays.end(); };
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
    return eligibility_of(manager, record, source, listed_in(attachment_relays));
}

RouteIneligibility check_circuit_usable(const CircuitManager& manager, const CircuitRecord& record,
                                        std::string_view source, std::string_view target,
                                        std::span<const std::string> attachment_relays) {
    return usability_of(manager, record, source, target, listed_in(attachment_relays));
}

bool circuit_usable_for(const CircuitManager& manager, std::string_view id, std::string_view source,
                        std::string_view target) {
    // The last relay's identity is kept while the circuit's shard is held
    // and its attachment looked up once the shard is released: the route
    // graph's lock is never taken under it.
    KeptRelayText last;
    bool usable = false;
    manager.circuits.visit(id, [&](const CircuitRecord& record) {
        const auto keep = [&](std::string_view relay) {
            last.assign(relay);
            return true;
        };
        usable = usability_of(manager, record, source, target, keep) == RouteIneligibility::Eligible;
    });
    return usable && target_attached_to_relay(manager, target, last);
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
