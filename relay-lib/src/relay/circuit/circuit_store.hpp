// Questions and small updates on the circuit pool of `CircuitManager`: count
// and find an owner's circuits, record sends and acknowledgements, and keep
// the identities each circuit is verified to reach. An unknown identifier is
// never an error: updates do nothing, questions answer none or false.
// Adding and removing circuits is circuit_registration.hpp.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// Live circuits whose first path identity is `owner`.
std::uint64_t count_owner_circuits(const CircuitManager& manager, std::string_view owner);

// The first live circuit met in table order that starts at `first` and ends
// at `last`.
std::optional<CircuitId> find_endpoint_circuit(const CircuitManager& manager, std::string_view first,
                                               std::string_view last);

// One more send through the circuit (retired or not), now.
void touch_circuit(CircuitManager& manager, std::string_view id);

// One more acknowledgement received through the circuit.
void count_circuit_ack(CircuitManager& manager, std::string_view id);

// A copy of the circuit's path, retired circuits included.
std::optional<std::vector<dht::NodeRecord>> circuit_route(const CircuitManager& manager, std::string_view id);

// Whether the circuit is live and verified to reach `identity`.
bool circuit_reaches_target(const CircuitManager& manager, std::string_view id, std::string_view identity);

// Records that `identity` is reached through the circuit (retired or not);
// a new member advances `quality_generation`.
void add_verified_target(CircuitManager& manager, std::string_view id, std::string_view identity);

// Forgets `identity` on every circuit; advances `quality_generation` once
// when any circuit held it.
void forget_verified_target(CircuitManager& manager, std::string_view identity);

// Whether a live circuit of `owner` starts at a relay that has a difficulty
// policy.
bool owner_has_attached_circuit(const CircuitManager& manager, std::string_view owner);

// Every live circuit with at least one relay: its identifier and path.
std::vector<CircuitPathSample> live_circuit_paths(const CircuitManager& manager);

// Copies of every live circuit's record (`verified_targets` shared).
std::vector<CircuitRecord> circuit_candidate_snapshot(const CircuitManager& manager);

}  // namespace korvane::relay::circuit
