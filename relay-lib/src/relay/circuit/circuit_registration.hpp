// What changes the membership of the circuit pool: storing a new circuit
// (with its duplicate checks, its eviction when the pool is full and its
// session slot), removing one, retiring circuits at their use limit or
// lifetime and removing them in later planning rounds, trimming an owner's
// circuits to a quota, and dropping every circuit that starts at a lost
// relay. The planner drives retirement and trimming once per planning round.
//
// None of these signal a change except `register_circuit`: callers that
// remove circuits signal it themselves once they are done.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// How long a live circuit serves before it is retired.
inline constexpr std::chrono::seconds kUnverifiedCircuitLifetime{7200};
inline constexpr std::chrono::seconds kVerifiedCircuitLifetime{14400};

enum class RegistrationMode : std::uint8_t {
    planned = 0,
    planned_replacement = 1,
    on_demand = 3,  // for one target, from the on-demand path builder
};

// Stores a circuit for `path` (owner first, then relays) and gives its new
// identifier, or the identifier of an equivalent stored circuit. None when
// the path is refused (fewer than two elements, a non-relay after the owner,
// a repeated identity, a relay count outside the hop range), when the pool
// is full and nothing may be evicted, or when no session slot is free. A
// refusal leaves the pool exactly as it was: a circuit is only evicted once
// the new one is sure to get a session slot.
std::optional<CircuitId> register_circuit(CircuitManager& manager, std::vector<dht::NodeRecord> path,
                                          RegistrationMode mode);

// Ends the circuit's session (`reset_circuit_session`), then removes the
// circuit with its health record and revision and gives its session slot
// back; the removed record, or none when it was not stored.
std::optional<CircuitRecord> remove_circuit(CircuitManager& manager, std::string_view id);

// Retires live circuits that reached their use limit or lifetime, marking
// them with `epoch`, then removes circuits retired in earlier rounds: at
// most half of the pool (at least one) per round.
void retire_stale_circuits(CircuitManager& manager, std::uint64_t epoch);

// Removes the owner's circuits beyond `keep`: retired ones first, then those
// without a verified target, then the least recently active.
void trim_owner_circuits(CircuitManager& manager, std::string_view owner, std::uint64_t keep);

// Removes every circuit (retired or not) whose first relay is `relay`; how
// many there were.
std::uint64_t retire_circuits_through_relay(CircuitManager& manager, std::string_view relay);

}  // namespace korvane::relay::circuit
