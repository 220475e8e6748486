// Whether a circuit may carry traffic from a source (a local identity, the
// circuit's owner) to a target: the verdict `RouteIneligibility` and the
// checks that give it. Route selection filters its candidates with these,
// the health sweep finds alternatives with them, and the send paths ask the
// light `circuit_serves_pair`. Read only; a verdict may be stale by the time
// it is acted on.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::circuit {

enum class RouteIneligibility : std::uint8_t {
    MissingCircuit = 0,                // not in the circuit table
    Draining = 1,                      // retired
    MissingRelayHop = 2,               // fewer than two path elements
    OwnerMismatch = 3,                 // path element 0 is not the source
    TargetAttachmentMismatch = 4,      // the last relay is not one the target is attached to
    MissingRelayDifficultyPolicy = 5,  // the first relay has no difficulty policy
    OwnerUnverified = 6,               // the source is not among the verified targets
    HealthUnusable = 7,                // in failure back-off, or the target is held away
    Eligible = 255,
};

// The variant's name.
std::string_view to_string(RouteIneligibility verdict);
std::ostream& operator<<(std::ostream& out, RouteIneligibility verdict);

// Retired, path length, owner, attachment (an empty list never matches) and
// the first relay's difficulty policy, in that order; the first failing
// check is the answer.
RouteIneligibility check_circuit_eligibility(const CircuitManager& manager, const CircuitRecord& record,
                                             std::string_view source, std::span<const std::string> attachment_relays);

// The eligibility checks, then the source verified, then the health record
// (never created): a back-off, even a lapsed one, or a hold of the target
// gives `HealthUnusable`. The caller may hold the record's shard of
// `circuits` for reading.
RouteIneligibility check_circuit_usable(const CircuitManager& manager, const CircuitRecord& record,
                                        std::string_view source, std::string_view target,
                                        std::span<const std::string> attachment_relays);

// `check_circuit_usable` of the stored circuit `id` against the target's
// attachment in the route graph, which is asked for the circuit's last
// relay alone (so no list of the target's relays is built): true only for
// `Eligible`. False for a circuit that is not stored.
bool circuit_usable_for(const CircuitManager& manager, std::string_view id, std::string_view source,
                        std::string_view target);

// The send path's check: the circuit is stored, live, verified for the
// source and not unhealthy for the target. Path, owner, attachment and
// difficulty policy are not looked at.
bool circuit_serves_pair(const CircuitManager& manager, std::string_view id, std::string_view source,
                         std::string_view target);

// Whether any stored circuit is usable from source to target.
bool any_usable_circuit(const CircuitManager& manager, std::string_view source, std::string_view target);

}  // namespace korvane::relay::circuit
