// Lists picked out of the circuit table or the health table of
// `CircuitManager`: live circuits, the alternatives to a suspect circuit,
// the circuits through given relays and the targets other circuits suspect.
// Each query walks its table once, one shard's read lock at a time, and
// returns owned copies; entries added or removed during the walk may or may
// not appear. `live_circuit_paths` is circuit_store.hpp.
#pragma once

#include "relay/circuit/circuit_manager.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// Another circuit that could carry a suspect circuit's traffic, measured
// against the suspect one.
struct RerouteAlternative {
    std::optional<unsigned __int128> latency_us;
    bool same_first_relay = false;
    // Relays of this circuit (each position once) found among the suspect's.
    std::uint64_t shared_relay_count = 0;
    CircuitId id;
};

// A target that one circuit's health record suspects.
struct SuspectTargetClaim {
    CircuitId circuit_id;
    std::string target;

    friend bool operator==(const SuspectTargetClaim&, const SuspectTargetClaim&) = default;
};

// Copies of every live circuit's record (`verified_targets` shared).
std::vector<CircuitRecord> live_circuit_snapshots(const CircuitManager& manager);

// Every circuit but `suspect_id` that is usable from `owner` to `target`
// with these attachment relays, in table order.
std::vector<RerouteAlternative> reroute_alternatives(const CircuitManager& manager, std::string_view suspect_id,
                                                     std::string_view owner, std::string_view target,
                                                     std::span<const std::string> attachment_relays,
                                                     std::span<const dht::NodeRecord> suspect_path);

// Live circuits whose first relay is `first` and second relay is `second`.
std::vector<CircuitId> circuits_through_relay_pair(const CircuitManager& manager, std::string_view first,
                                                   std::string_view second);

// Live circuits with at least two relays, starting at `first` when given,
// that pass through `relay` as their second relay or later.
std::vector<CircuitId> circuits_through_relays(const CircuitManager& manager, std::optional<std::string_view> first,
                                               std::string_view relay);

// One claim per suspect target of every health record but `excluded`'s.
std::vector<SuspectTargetClaim> foreign_suspect_targets(const CircuitManager& manager, std::string_view excluded);

}  // namespace korvane::relay::circuit
