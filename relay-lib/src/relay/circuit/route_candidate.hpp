// What route selection knows about one circuit for one route: the request it
// answers, the circuit's score (latency, the proof of work a send would have
// to mine at its first relay, its length, its health and its expected
// delivery time), the dominance test between two scores, and the on-demand
// circuit that route selection asks for when no circuit qualifies.
#pragma once

#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/delivery_cost.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// What one route selection is asked.
struct RouteRequest {
    std::string owner;   // the sending local identity's text
    std::string target;  // the target identity's text
    // The relays the target is attached to, sorted, each once
    // (`target_attachment_relays`).
    std::vector<std::string> target_relays;
    std::uint64_t payload_bytes = 0;
    // The least difficulty for payloads on this route.
    pow::Difficulty base_difficulty;
};

struct CandidateScore {
    // The circuit's path round trip.
    std::optional<unsigned __int128> latency_us;
    // t_cost × m_cost × 2^(n_bits mod 64) of the difficulty a send of the
    // request's payload must mine at the first relay; saturating.
    std::uint64_t authenticated_work = 0;
    // Relays on the path.
    std::uint64_t relay_hops = 0;
    bool verified = false;
    // The circuit has failures on record.
    bool held = false;
    // Absent while the latency or this machine's mining rate is unknown.
    std::optional<DeliveryCost> delivery;

    friend bool operator==(const CandidateScore&, const CandidateScore&) = default;
};

struct RouteCandidate {
    CircuitId circuit_id;
    CandidateScore score;
};

// A dominates B when both are verified, A is not held, A has no more relays
// and no more work, both latencies are known, and A is at least 20 ms and
// more than 25 % faster.
bool dominates(const CandidateScore& a, const CandidateScore& b);

// The work measure of a difficulty: t_cost × m_cost × 2^(n_bits mod 64),
// saturating at 2^64 - 1, whatever the mode.
std::uint64_t authenticated_work(const pow::Difficulty& difficulty);

// What scoring reads of a circuit record, copied out of the circuit table:
// the owner's difficulty tables take locks that may be held while the table
// is written, so they are read with no shard of `circuits` held.
struct CircuitScoreInput {
    CircuitId id;
    std::string first_relay;
    std::uint64_t relay_hops = 0;
    std::optional<unsigned __int128> latency_us;
};

// The record's score input when the circuit is usable for the request
// (`check_circuit_usable`) and has a relay; the caller may hold the record's
// shard for reading.
std::optional<CircuitScoreInput> usable_score_input(const CircuitManager& manager, const CircuitRecord& record,
                                                    const RouteRequest& request);

// The circuit's score, or none when its first relay has no difficulty
// policy with a non-zero work quantum for the owner. No lock of the pool
// may be held.
std::optional<RouteCandidate> score_route_candidate(const CircuitManager& manager, const CircuitScoreInput& input,
                                                    const RouteRequest& request);

// Both steps for one record; no lock of the pool may be held.
std::optional<RouteCandidate> build_route_candidate(const CircuitManager& manager, const CircuitRecord& record,
                                                    const RouteRequest& request);

// The candidates among all stored circuits, in table order.
std::vector<RouteCandidate> collect_route_candidates(const CircuitManager& manager, const RouteRequest& request);

// Plans the cheapest path from the owner to `relay` whose first relay holds
// a difficulty policy and registers it as an on-demand circuit; the
// registration's answer, or none when no path qualifies.
std::optional<CircuitId> build_ranked_route(CircuitManager& manager, std::string_view owner, std::string_view relay);

// `CandidateScore { latency_us: Some(30000), authenticated_work: 16, relay_hops: 1, verified: true,
// held: false, delivery: None }`
std::string debug_form(const CandidateScore& score);

}  // namespace korvane::relay::circuit
