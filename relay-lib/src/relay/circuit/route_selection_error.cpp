#include "relay/circuit/route_selection_error.hpp"

#include <fmt/format.h>

namespace korvane::relay::circuit {

std::string RouteSelectionError::message() const {
    switch (kind) {
        case Kind::InvalidDifficulty:
        case Kind::InvalidTarget: return detail;
        case Kind::TopologyLockPoisoned: return "Circuit topology lock is poisoned";
        case Kind::NoTargetAttachment: return "No authenticated target attachment";
        case Kind::CircuitInactive: return fmt::format("Circuit {} is no longer active", detail);
        case Kind::CircuitWithoutTerminal: return fmt::format("Circuit {} has no terminal relay", detail);
        case Kind::CircuitNotAtTarget:
            return fmt::format("Circuit {} does not terminate at a relay attached to the target", detail);
        case Kind::NoVerifiedCircuit:
            return fmt::format(
                "no verified circuit reaches the target's relays ({} awaiting verification, {} quarantined or "
                "suspect)",
                awaiting, quarantined);
        case Kind::BalancerUnavailable: return "circuit difficulty balancer is unavailable";
        case Kind::NoEligibleRoute: return "circuit difficulty balancer found no eligible route";
        case Kind::InsertionLockUnavailable: return "circuit insertion lock is unavailable";
        case Kind::SelectedCircuitRemoved: return "selected circuit was removed before lease publication";
    }
    return "route selection failed";
}

std::ostream& operator<<(std::ostream& out, const RouteSelectionError& error) {
    return out << error.message();
}

}  // namespace korvane::relay::circuit
