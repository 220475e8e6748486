// One circuit of the relay client's pool as the pool stores it: its
// identifier, its path from the owning local identity through its relays,
// and what the pool, route selection and health code keep about it. Read and
// written only through the circuit manager's table.
#pragma once

#include "platform/collections/sharded_map.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/pow/difficulty.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::relay::circuit {

// The 36-character lowercase text of a random version-4 UUID; a new one for
// every circuit, never reused.
using CircuitId = std::string;

CircuitId new_circuit_id();

// Identities (their text bytes) reached through one circuit.
using VerifiedTargets = platform::collections::ShardedSet<std::string>;

struct CircuitRecord {
    // Path round trip accepted at the last stored verification.
    std::optional<unsigned __int128> latency_us;
    bool retired = false;
    std::uint64_t retired_epoch = 0;  // the planning round that retired it; only with `retired`
    platform::runtime::Instant created_at{};
    std::optional<platform::runtime::Instant> last_used;  // the last send
    // The difficulty the first relay demands now.
    std::optional<pow::Difficulty> first_relay_difficulty;
    CircuitId id;
    // Element 0 is the owner (a local identity), the rest are relays.
    std::vector<dht::NodeRecord> path;
    // Element 1's identity, shared by every copy of it: stored with the
    // path, so that a send takes its first hop without copying the text.
    // Empty without a relay in the path, or when the path was stored without
    // it; the first hop is then read from the path.
    platform::text::SharedText first_relay;
    // Shared by every copy of the record: the owner once the circuit is
    // verified, and each remote identity acknowledged through it.
    std::shared_ptr<VerifiedTargets> verified_targets = std::make_shared<VerifiedTargets>();
    std::uint64_t use_count = 0;  // saturating
    std::uint64_t ack_count = 0;  // saturating
    std::uint64_t max_uses = 0;   // retired once `use_count` reaches it
    std::uint32_t session_slot = 0;
};

// The order in which circuits are given up: 0 retired, 1 live without a
// verified target, 2 live with one.
std::uint8_t circuit_class(const CircuitRecord& record);

// The last send, else the creation.
platform::runtime::Instant last_activity(const CircuitRecord& record);

// A live circuit's identifier and whole path.
struct CircuitPathSample {
    CircuitId id;
    std::vector<dht::NodeRecord> path;
};

}  // namespace korvane::relay::circuit
