// What a relay does with a routed block that travels a circuit: it opens
// its signed layer of the onion, answers the hop set-up request the layer
// may carry (a sealed, signed challenge offer, or the recipient
// confirmation of a session certificate) and, as the round's endpoint,
// signs the endpoint proof. Written from the tables of the circuit-hop
// envelope and circuit verification formats; the digests here are the
// relay's own computation, so the client's code is checked against them
// rather than against itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/identity_key.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_authentication.hpp"

namespace korvane::testbed::relay_node {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3 of "pirvola-circuit-hop-v1", the circuit block digest, the hop
// index (2 bytes, little-endian) and BLAKE3 of the layer's ciphertext: what
// the owner signs for one layer.
Digest signed_hop_digest(std::span<const std::uint8_t, 32> block_digest, std::uint16_t hop_index,
                         std::span<const std::uint8_t> ciphertext);

// BLAKE3 of "pirvola-circuit-endpoint-proof-v1", the block digest, the
// request's challenge, then the circuit id and the endpoint text, each after
// its length as a little-endian 64-bit number.
Digest endpoint_proof_digest(std::span<const std::uint8_t, 32> block_digest,
                             std::span<const std::uint8_t, 32> challenge, std::string_view circuit_id,
                             std::string_view endpoint);

// One relay's layer, opened.
struct OpenedHopLayer {
    std::uint16_t hop_index = 0;
    std::string next_hop;
    std::vector<std::uint8_t> inner_layer;  // empty in the innermost layer
    std::optional<std::vector<std::uint8_t>> hop_payload;
};

// Reads an EncryptedHopLayer, checks its 64-byte `layer_signature` by the
// block's author over the signed hop digest, opens the ciphertext with the
// relay's identity and reads the CircuitHopLayer inside.
std::expected<OpenedHopLayer, std::string> open_signed_hop_layer(const korvane::relay::crypto::IdentityKey& relay,
                                                                 const korvane::relay::crypto::ParsedPublicKey& author,
                                                                 std::span<const std::uint8_t, 32> block_digest,
                                                                 std::span<const std::uint8_t> layer);

struct HopSetupRequestFields {
    std::uint8_t kind = 0;
    korvane::relay::session::Bytes32 request_id{};
    korvane::relay::session::Bytes32 context{};
    std::optional<std::vector<std::uint8_t>> session_certificate;
    std::uint32_t circuit_word = 0;
};

// A HopSetupRequest whose id and context are 32 bytes each.
std::expected<HopSetupRequestFields, std::string> read_hop_setup_request(std::span<const std::uint8_t> bytes);

// The answer to a kind-1 request: a HopChallenge naming the request, the
// context, `token` and `block_digest`, signed by the relay and sealed to the
// owner's identity. `tamper` changes a byte of the signed challenge after
// signing (a fault for tests).
std::expected<std::vector<std::uint8_t>, std::string> hop_challenge_offer(
    const korvane::relay::crypto::IdentityKey& relay, const korvane::relay::crypto::ParsedPublicKey& owner,
    const HopSetupRequestFields& request, const korvane::relay::session::Bytes32& token,
    const korvane::relay::session::Bytes32& block_digest, bool tamper = false);

// The EndpointProof buffer: the endpoint's text and its signature over the
// endpoint proof digest.
std::vector<std::uint8_t> endpoint_proof(const korvane::relay::crypto::IdentityKey& endpoint,
                                         std::span<const std::uint8_t, 32> block_digest,
                                         std::span<const std::uint8_t, 32> challenge, std::string_view circuit_id);

// A CircuitVerificationResponse with the receipts in order.
std::vector<std::uint8_t> verification_response(std::optional<std::span<const std::uint8_t>> endpoint_proof,
                                                std::span<const korvane::relay::session::HopSetupReceipt> receipts);

// The receipts of a CircuitVerificationResponse that travels with a round;
// none when the bytes are not one.
std::vector<korvane::relay::session::HopSetupReceipt> travelling_receipts(std::span<const std::uint8_t> bytes);

}  // namespace korvane::testbed::relay_node
