// Routed blocks over the pool's circuits: a payload for a remote identity
// becomes an unmined block whose difficulty is the first relay's price for
// its size and whose one route entry is the onion sealed along the circuit
// to the target, one signed layer per relay. The circuit is the one route
// selection leases for (owner, target), or one the caller names. The sealed
// path hops, the costly part, are prepared once per lease and kept in its
// `prepared_route` cell, which every copy of the lease shares.
//
// The circuit manager's `create_route_block` (the `RouteBlockSource` of chat
// blocks and block refreshes) is this preparation followed by mining.
#pragma once

#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/route_lease.hpp"
#include "relay/crypto/circuit_path_hops.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/wire/routed_block.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

// What a lease's cell holds: the sealed hops of the circuit's path towards
// the target, or the text of why they could not be prepared (every block on
// the lease then fails with it until route selection replaces the lease).
struct PreparedRoute {
    // Sealing a block takes the next nonce of each hop's context, so one
    // block seals at a time: `hops` changes only under `sealing`.
    mutable std::mutex sealing;
    mutable std::expected<crypto::CircuitPathHops, std::string> hops;
};

struct RoutedBlock {
    // Unmined; its one route entry is the outermost layer.
    wire::Block packet;
    CircuitId circuit_id;
    // Path element 1: the relay the block is sent to.
    std::string first_relay;
};

// The block of `payload` for `target` from `owner` (its key pair signs the
// layers) at `base_difficulty` scaled for the payload's size by the first
// relay's policy, over `explicit_circuit` when given, else over the route's
// lease. Fails with a text: the difficulty's or the target parser's,
// "No authenticated relay attachment is known for target {}", the explicit
// circuit's check, `no_route_error`, "Circuit {} disappeared during route
// build", "Circuit owner does not match the signing identity", "Circuit {}
// has no relay first hop", "Circuit {} first hop has no authenticated
// difficulty policy", the path hops' preparation error, "Prepared circuit
// route does not match the active path", the sealing error or "Circuit
// builder produced an invalid outer route". On success the circuit records
// the scaled difficulty as its `first_relay_difficulty`.
std::expected<RoutedBlock, std::string> prepare_routed_block(CircuitManager& manager, std::string_view target,
                                                             std::vector<std::uint8_t> payload,
                                                             const pow::Difficulty& base_difficulty,
                                                             const crypto::IdentityKey& owner,
                                                             std::optional<CircuitId> explicit_circuit);

// A lease for one block over a circuit the caller named: never published,
// no hold, no re-evaluation, no challenger, an empty cell of its own and the
// manager's current generations.
RouteLease detached_route_lease(CircuitId circuit_id, const CircuitManager& manager);

// "No authenticated circuit is available for target {}: {}", the target cut
// to its first 8 bytes (at a character boundary).
std::string no_route_error(std::string_view target, std::string_view selection_error);

}  // namespace korvane::relay::circuit
