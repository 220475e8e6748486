#include "relay/wire/circuit_hop_envelope.hpp"

#include <array>

#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_hop_generated.h"

namespace korvane::relay::wire {

namespace {

// Room the two layer tables need beyond their byte strings.
constexpr std::size_t kHopLayerOverhead = 64;
constexpr std::size_t kEncryptedLayerOverhead = 128;

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> bytes_field(flatbuffers::FlatBufferBuilder& builder,
                                                                   std::span<const std::uint8_t> bytes) {
    return builder.CreateVector(bytes.data(), bytes.size());
}

std::expected<std::vector<std::uint8_t>, std::string> encrypt_layer(crypto::PreparedHop& hop,
                                                                    std::span<const std::uint8_t> plaintext) {
    if (hop.encryption) {
        auto sealed = hop.encryption->seal(plaintext);
        if (!sealed) return std::unexpected(sealed.error().message());
        return std::move(*sealed);
    }
    auto sealed = crypto::seal_for_identity(hop.relay_key, plaintext);
    if (!sealed) return std::unexpected(sealed.error().message());
    return std::move(*sealed);
}

}  // namespace

std::span<const std::uint8_t> build_hop_layer(flatbuffers::FlatBufferBuilder& builder, std::string_view next_hop,
                                              std::span<const std::uint8_t> inner_layer,
                                              std::optional<std::span<const std::uint8_t>> hop_payload) {
    builder.Clear();
    const auto next = builder.CreateString(next_hop.data(), next_hop.size());
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> inner = 0;
    if (!inner_layer.empty()) inner = bytes_field(builder, inner_layer);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload = 0;
    if (hop_payload) payload = bytes_field(builder, *hop_payload);
    builder.Finish(schema::CreateCircuitHopLayer(builder, next, inner, payload));
    return {builder.GetBufferPointer(), builder.GetSize()};
}

std::vector<std::uint8_t> build_hop_layer(std::string_view next_hop, std::span<const std::uint8_t> inner_layer,
                                          std::optional<std::span<const std::uint8_t>> hop_payload) {
    flatbuffers::FlatBufferBuilder builder(next_hop.size() + inner_layer.size() + kHopLayerOverhead);
    const auto bytes = build_hop_layer(builder, next_hop, inner_layer, hop_payload);
    return {bytes.begin(), bytes.end()};
}

flatbuffers::Offset<schema::EncryptedHopLayer> build_encrypted_layer(
    flatbuffers::FlatBufferBuilder& builder, std::span<const std::uint8_t> encrypted_layer,
    std::optional<std::span<const std::uint8_t>> layer_signature, std::uint16_t hop_index,
    std::optional<std::span<const std::uint8_t>> hop_session_id) {
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> session = 0;
    if (hop_session_id) session = bytes_field(builder, *hop_session_id);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> signature = 0;
    if (layer_signature) signature = bytes_field(builder, *layer_signature);
    const auto layer = bytes_field(builder, encrypted_layer);
    return schema::CreateEncryptedHopLayer(builder, layer, signature, hop_index, session);
}

crypto::Blake3Digest circuit_hop_digest(std::span<const std::uint8_t, 32> block_digest, std::uint16_t hop_index,
                                        std::span<const std::uint8_t> ciphertext) {
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(hop_index),
                                            static_cast<std::uint8_t>(hop_index >> 8)};
    const auto ciphertext_digest = crypto::blake3_hash(ciphertext);
    return crypto::Blake3Hasher()
        .update(crypto::labels::kCircuitHop)
        .update(block_digest)
        .update(index)
        .update(ciphertext_digest)
        .finalize();
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_circuit_hop_envelope(
    std::span<crypto::PreparedHop> hops, std::span<const std::uint8_t, 32> block_digest,
    const crypto::IdentityKey& owner, HopPayloads payloads) {
    if (hops.empty()) return std::unexpected(std::string("Circuit produced no relay hop"));
    std::vector<std::uint8_t> previous;
    for (auto& hop : hops) {
        std::optional<std::span<const std::uint8_t>> payload;
        if (hop.hop_index < payloads.size() && payloads[hop.hop_index]) payload = *payloads[hop.hop_index];
        const auto plaintext = build_hop_layer(hop.next_hop, previous, payload);
        auto ciphertext = encrypt_layer(hop, plaintext);
        if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
        const auto signature = owner.sign(circuit_hop_digest(block_digest, hop.hop_index, *ciphertext));
        flatbuffers::FlatBufferBuilder builder(ciphertext->size() + kEncryptedLayerOverhead);
        builder.Finish(build_encrypted_layer(builder, *ciphertext, signature, hop.hop_index, std::nullopt));
        previous.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    }
    std::vector<std::vector<std::uint8_t>> layers;
    layers.push_back(std::move(previous));
    return layers;
}

}  // namespace korvane::relay::wire
