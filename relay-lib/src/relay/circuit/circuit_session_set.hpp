// What a verified circuit sends through: its set of hop sessions (one
// authenticated session per relay, in path order) as verification stores it
// in the manager's `circuit_sessions`, and the send slot that binds one send
// to a target over those sessions and to the first relay's difficulty
// policy. Shared by circuit verification, the session handles and the
// session packet encoding.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/sync/set_once.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/session/authenticated_session.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::relay::circuit {

// One relay's session of a circuit; the circuit's owner is its initiator.
using HopSession = session::AuthenticatedSession;

struct CircuitSessionSet {
    // The path that was verified, owner first.
    std::vector<dht::NodeRecord> path;
    // One per relay, in path order.
    std::vector<std::shared_ptr<HopSession>> sessions;
    // The circuit's revision the verification ran under.
    std::uint64_t revision = 0;
    // True while the set is the circuit's stored one; cleared when it is
    // invalidated, so holders of an older set see it ended.
    std::atomic<bool> active{true};
};

// The earliest expiry of the set's hop sessions; none without sessions.
std::optional<platform::runtime::Instant> earliest_session_expiry(const CircuitSessionSet& set);

// The difficulty of one encoded size, filled by the first encoding on a slot.
struct ScaledDifficulty {
    std::size_t payload_size = 0;
    pow::Difficulty difficulty;
};

struct CircuitSendSlot {
    CircuitId circuit_id;
    std::string first_relay;  // path element 1 of the session set
    std::string target;       // the identity bytes as the caller gave them
    pow::Difficulty base_difficulty;
    std::shared_ptr<CircuitSessionSet> sessions;
    std::unique_ptr<platform::sync::SetOnce<ScaledDifficulty>> scaled_difficulty =
        std::make_unique<platform::sync::SetOnce<ScaledDifficulty>>();
    // The owner's attachment at the first relay.
    RelayDifficulty first_relay_policy;
};

}  // namespace korvane::relay::circuit
