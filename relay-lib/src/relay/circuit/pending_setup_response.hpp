// A circuit verification round that waits for its endpoint's answer, as the
// round's sender files it in the circuit manager's `pending_setup_responses`
// (keyed by the round's 32-byte request challenge) before the block leaves.
// `accept_circuit_verification_response` completes it; the round itself
// withdraws it on every other way out (an error, a time-out, its caller
// giving up), so a late answer finds nothing.
#pragma once

#include "platform/collections/sharded_map.hpp"
#include "platform/runtime/oneshot.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/session/circuit_verification.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::relay::circuit {

struct PendingSetupResponse {
    // The endpoint's identity text, as the request names it.
    std::string endpoint;
    session::CircuitSetupPhase setup_phase = session::CircuitSetupPhase::None;
    // BLAKE3 of the exact routed-block bytes that were sent.
    crypto::Blake3Digest sent_block_digest{};
    // Receives the hops' receipts, in the endpoint's order (none in phase 0).
    platform::runtime::oneshot::Sender<std::vector<session::HopSetupReceipt>> waiter;
    // Which round filed the entry (`next_setup_round`); another round that
    // drew the same challenge files its own number.
    std::uint64_t round = 0;
};

using PendingSetupResponses = platform::collections::ShardedMap<session::Bytes32, PendingSetupResponse>;

// A round number no other round of this process has had; never 0.
std::uint64_t next_setup_round();

// Removes the entry under `challenge` only while it is the one `round` filed,
// which closes its waiter; whether it did.
bool withdraw_setup_round(PendingSetupResponses& table, const session::Bytes32& challenge, std::uint64_t round);

}  // namespace korvane::relay::circuit
