// Sealing what a local identity sends a peer end to end: a MessagePayload
// plaintext encrypted under the key the identity's X25519 secret shares
// with the peer's, the identity's X25519 public key in front, as chat
// blocks carry it. Acknowledgements and retried deliveries both use it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/circuit/circuit_manager.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::corvat::delivery {

// "Failed to parse target public key for encryption" or "Encryption
// failed: " and the cause.
std::expected<std::vector<std::uint8_t>, std::string> seal_peer_payload(relay::circuit::CircuitManager& circuits,
                                                                        const relay::crypto::IdentityKey& identity,
                                                                        std::string_view peer,
                                                                        std::span<const std::uint8_t> plaintext);

}  // namespace korvane::corvat::delivery
