// Accepting the endpoint's answer to a circuit verification round: the
// relay control dispatch hands over the routed block of a circuit
// verification response (command 36) with the envelope's circuit proof, and
// the answer completes the pending round it proves, handing the round's
// waiter the hops' receipts.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <span>

namespace korvane::relay::circuit {

// True when the answer was accepted and handed to its round's waiter. The
// block must carry a circuit verification request; the proof must be the
// endpoint's (phase 0), or a response holding it with the receipts (phases 1
// and 2). The endpoint named in the proof must be the request's, byte for
// byte, and have signed the endpoint proof digest over the block's circuit
// digest. The pending round under the request's challenge must expect this
// endpoint, phase and exact block; an accepted answer removes it, a refused
// one leaves it for a later answer (until its round ends and withdraws it).
// Refusals carry no reason.
bool accept_circuit_verification_response(CircuitManager& manager, std::span<const std::uint8_t> block_bytes,
                                          std::span<const std::uint8_t> circuit_proof);

}  // namespace korvane::relay::circuit
