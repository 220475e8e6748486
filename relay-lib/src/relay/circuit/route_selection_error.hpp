// Why route selection gave no circuit. Callers pass `message` on unchanged
// or wrap it in a sentence of their own; a failed selection leaves the
// route's lease as it was, so the next call starts over.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace korvane::relay::circuit {

struct RouteSelectionError {
    enum class Kind : std::uint8_t {
        InvalidDifficulty,         // `detail`: the difficulty check's text
        InvalidTarget,             // `detail`: the identity parser's text
        TopologyLockPoisoned,      // kept for its text; C++ locks are not poisoned
        NoTargetAttachment,        // the target is attached to no relay
        CircuitInactive,           // `detail`: the explicit circuit's id
        CircuitWithoutTerminal,    // `detail`: the explicit circuit's id
        CircuitNotAtTarget,        // `detail`: the explicit circuit's id
        NoVerifiedCircuit,         // with `awaiting` and `quarantined`
        BalancerUnavailable,       // kept for its text; C++ locks are not poisoned
        NoEligibleRoute,           // the balancer chose nothing
        InsertionLockUnavailable,  // kept for its text; C++ locks are not poisoned
        SelectedCircuitRemoved,    // the chosen circuit left the pool before publication
    };

    Kind kind = Kind::NoEligibleRoute;
    std::string detail;
    // NoVerifiedCircuit: eligible circuits not yet verified for the target,
    // and those backed off or holding the target away.
    std::uint64_t awaiting = 0;
    std::uint64_t quarantined = 0;

    static RouteSelectionError of(Kind kind, std::string detail = {}) {
        return RouteSelectionError{.kind = kind, .detail = std::move(detail), .awaiting = 0, .quarantined = 0};
    }

    std::string message() const;
    friend bool operator==(const RouteSelectionError&, const RouteSelectionError&) = default;
};

std::ostream& operator<<(std::ostream& out, const RouteSelectionError& error);

}  // namespace korvane::relay::circuit
