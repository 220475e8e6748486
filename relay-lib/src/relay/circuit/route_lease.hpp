// The remembered circuit of one route: route selection keeps, per owner and
// target, the circuit it chose, and the pool never evicts a circuit that a
// route remembers. Only the part the pool reads is here; route selection
// completes the lease.
#pragma once

#include "relay/circuit/circuit_record.hpp"

#include <array>
#include <cstdint>

namespace korvane::relay::circuit {

// BLAKE3 of the owner's identity text, one zero byte and the target's
// identity text.
using RouteKey = std::array<std::uint8_t, 32>;

struct RouteLease {
    CircuitId circuit_id;
};

}  // namespace korvane::relay::circuit
