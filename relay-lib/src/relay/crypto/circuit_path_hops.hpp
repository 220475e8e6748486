// The per-relay records of a circuit path, made before a message is routed
// along it: each relay's identity key, the node it forwards to, its position
// among the relays and, where the layers are sealed per hop, a sealing context
// towards it. The routed-envelope encoder prepares them from a path of
// identity texts (sealed only when it supplies an envelope seed); routed block
// preparation prepares them once per route lease from a circuit's node
// records, sealed under fresh secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "relay/crypto/encryption_error.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/prepared_payload.hpp"
#include "relay/crypto/secret_bytes.hpp"
#include "relay/dht/node_record.hpp"

namespace korvane::relay::crypto {

// A path is its source, 1 to 12 relays and its target.
inline constexpr std::size_t kMinCircuitPathNodes = 3;
inline constexpr std::size_t kMaxCircuitPathNodes = 14;

struct PreparedHop {
    std::optional<PreparedSender> encryption;  // the sealing context towards this relay, if sealed
    ParsedPublicKey relay_key;
    std::string next_hop;         // identity text of the next relay, or of the target
    std::uint16_t hop_index = 0;  // 0 for the relay after the source
};

struct CircuitPathHops {
    std::vector<std::string> nodes;  // source, relays, target
    std::vector<PreparedHop> hops;   // one per relay, the last relay first
    // Sealed path hops only: whether the target text is the canonical text of
    // its key.
    std::optional<bool> canonical_target;
};

struct PathHopsError {
    struct PathLength {
        std::size_t nodes;
    };
    struct InvalidRelay {
        IdentityKeyError cause;
    };
    struct InvalidNextHop {
        KeyTextError cause;
    };
    struct Encryption {
        EncryptionError cause;
    };

    std::variant<PathLength, InvalidRelay, InvalidNextHop, Encryption> kind;

    // "Circuit path must contain source, relay, and target (got 2 nodes)",
    // "Invalid circuit relay ID: <cause>", "Invalid next-hop ID: <cause>", or
    // the encryption error's own text.
    std::string message() const;
};

// Prepares the hops of a path of 3 to 14 identity texts. Without a seed no
// hop is sealed. With one, each hop's ephemeral secret is derived from the
// seed and the hop index (so the same seed gives the same keys: a seed must
// be fresh and serve one envelope) and wiped once its context is prepared.
std::expected<CircuitPathHops, PathHopsError> prepare_circuit_path_hops(std::span<const std::string> nodes,
                                                                        const SecretByteString* envelope_seed);

// Prepares the sealed hops of a circuit path (owner first, then its relays:
// 2 to 13 records) towards a target, each under a fresh ephemeral secret; the
// result keeps the target's canonical flag.
std::expected<CircuitPathHops, PathHopsError> prepare_sealed_path_hops(std::span<const dht::NodeRecord> path,
                                                                       const CircuitTarget& target);

}  // namespace korvane::relay::crypto
