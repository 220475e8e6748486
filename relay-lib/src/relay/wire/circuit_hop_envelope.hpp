// The circuit-hop envelope: the onion that carries one routed block over a
// circuit. Each relay on the path gets one layer, innermost (the last relay)
// first: a plaintext `CircuitHopLayer` naming the node the relay forwards to
// and holding the next inner layer, encrypted for that relay and wrapped in
// an `EncryptedHopLayer` that the circuit's owner signs over the block and
// the hop. Routed block preparation and the circuit path envelope build it;
// the relays peel it. The session packet encoder reuses the two layer
// builders with a hop session id instead of a signature.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/circuit_path_hops.hpp"
#include "relay/crypto/identity_key.hpp"

// Generated from circuit_hop.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct EncryptedHopLayer;
}  // namespace korvane::relay::schema

namespace korvane::relay::wire {

// Data addressed to single relays, by hop index; an entry may be absent.
using HopPayloads = std::span<const std::optional<std::vector<std::uint8_t>>>;

// The finished bytes of one CircuitHopLayer (no file identifier). The inner
// layer is written only when non-empty, the hop payload only when given.
std::vector<std::uint8_t> build_hop_layer(std::string_view next_hop, std::span<const std::uint8_t> inner_layer,
                                          std::optional<std::span<const std::uint8_t>> hop_payload);

// The same bytes built in `builder`, which is cleared first and keeps its
// storage: they borrow from it until its next use.
std::span<const std::uint8_t> build_hop_layer(flatbuffers::FlatBufferBuilder& builder, std::string_view next_hop,
                                              std::span<const std::uint8_t> inner_layer,
                                              std::optional<std::span<const std::uint8_t>> hop_payload);

// Adds one EncryptedHopLayer to `builder`; the caller finishes the buffer
// without a file identifier. The signature and the session id are written
// only when given, the hop index only when not 0.
flatbuffers::Offset<schema::EncryptedHopLayer> build_encrypted_layer(
    flatbuffers::FlatBufferBuilder& builder, std::span<const std::uint8_t> encrypted_layer,
    std::optional<std::span<const std::uint8_t>> layer_signature, std::uint16_t hop_index,
    std::optional<std::span<const std::uint8_t>> hop_session_id);

// What the owner signs for one layer: BLAKE3 of "pirvola-circuit-hop-v1",
// the block digest, the hop index (u16, little-endian) and BLAKE3 of the
// layer's ciphertext.
crypto::Blake3Digest circuit_hop_digest(std::span<const std::uint8_t, 32> block_digest, std::uint16_t hop_index,
                                        std::span<const std::uint8_t> ciphertext);

// The signed onion of the routed block whose circuit block digest is
// `block_digest`, over prepared path hops (innermost first, as
// `prepare_circuit_path_hops` orders them). A hop with an encryption context
// is encrypted with it; one without is encrypted to its relay's key under a
// fresh ephemeral key. Each hop's layer carries `payloads[hop index]` when
// the list has that entry. On success the list holds one buffer, the
// outermost layer. Fails with "Circuit produced no relay hop" for no hops,
// else with the encryption failure's text; nothing built is kept.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_circuit_hop_envelope(
    std::span<crypto::PreparedHop> hops, std::span<const std::uint8_t, 32> block_digest,
    const crypto::IdentityKey& owner, HopPayloads payloads);

}  // namespace korvane::relay::wire
