// The circuit pool's side of circuit verification: the reservation that lets
// one task at a time verify a circuit, the revision that tells a verifier
// whether the circuit's session was ended under it, the storing of a
// successful verification into the circuit and its health record, the
// difficulty policy a sending identity meets at a relay, and the digest an
// endpoint signs to prove it terminated a verification. Session verification
// and the send paths call these from any task.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::relay::circuit {

// Reserves the circuit for the calling verifier: true when this call made the
// reservation, false when another verifier holds it. The verification's
// guard releases it.
bool reserve_circuit_verification(CircuitManager& manager, std::string_view id);

// The revision of a stored, live circuit (an entry at 0 is made on first
// use); none for a missing or retired circuit.
std::optional<std::uint64_t> circuit_revision(CircuitManager& manager, std::string_view id);

// Records that `verifying_identity` verified the circuit with a round trip of
// `round_trip_us`: the identity joins the verified targets, the health record
// learns the round trip, the path's baseline round trip (`latency_us`) moves
// when the change is significant, and targets suspect on other circuits are
// held away from them when this circuit can carry them. False, and nothing
// written, when the circuit is gone, retired or no longer at
// `expected_revision`.
bool store_verified_circuit(CircuitManager& manager, std::string_view id, std::string_view verifying_identity,
                            std::uint64_t expected_revision, unsigned __int128 round_trip_us);

// The difficulty policy `identity` (the sending identity, a circuit's owner)
// meets at `relay`: the identity's adopted assignment there when it holds a
// non-zero work quantum, else the relay's own policy, else none.
std::optional<RelayDifficulty> lookup_target_attachment(const CircuitManager& manager, std::string_view relay,
                                                        std::string_view identity);

// The fields of a circuit verification request that its endpoint's proof
// covers, as the request's reader gives them.
struct EndpointProofRequest {
    std::string_view circuit_id;
    std::string_view endpoint;  // the endpoint's identity text
    std::span<const std::uint8_t, 32> challenge;
};

// BLAKE3 of "pirvola-circuit-endpoint-proof-v1", the block digest, the
// challenge, then the circuit id and the endpoint text, each after its
// length as a little-endian 64-bit number.
std::array<std::uint8_t, 32> circuit_endpoint_proof(const EndpointProofRequest& request,
                                                    std::span<const std::uint8_t, 32> block_digest);

}  // namespace korvane::relay::circuit
