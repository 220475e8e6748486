/*
 * Reads and builds the messages of circuit setup: signed and sealed hop layers, setup requests,
 * challenge offers, endpoint proofs and verification responses. The readers copy their input,
 * verify it as a FlatBuffers table and return owned values, so results do not point into the
 * caller's bytes. A request that was read supplies the id and context of the challenge offer, and
 * receipts taken from one response can be handed on to the building of the next. The functions
 * share no state, only the digest rules that signer and verifier must both follow.
 */
#include "testbed/relay_node/circuit_setup.hpp"

#include <algorithm>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/schema/generated/circuit_verification_generated.h"

namespace korvane::testbed::relay_node {

namespace {

namespace crypto = korvane::relay::crypto;
namespace schema = korvane::relay::schema;
namespace session = korvane::relay::session;

// Each label is hashed ahead of its digest's other input, so a signature over a hop layer cannot
// pass as an endpoint proof. Changing a label invalidates the signatures made under the old one.
constexpr std::string_view kHopLabel = "pirvola-circuit-hop-v1";
constexpr std::string_view kEndpointProofLabel = "pirvola-circuit-endpoint-proof-v1";

// Shifts rather than copying memory, so the result does not depend on the host's byte order: 300
// (0x012C) gives 2C 01 and six zero bytes.
std::array<std::uint8_t, 8> little_endian(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// Verification has to come before the root is read, because the table accessors follow offsets
// without checking them. The null argument means no file identifier is asked for, so success shows
// a well-formed layout, not what the sender meant. The pointer returned leads into `bytes`, which
// must outlive it.
template <class Table>
const Table* verified_root(std::span<const std::uint8_t> bytes) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!verifier.VerifyBuffer<Table>(nullptr)) return nullptr;
    return flatbuffers::GetRoot<Table>(bytes.data());
}

// False for a missing vector or one of any other length, with `to` left as it was. Buffer
// verification does not check this length.
bool copy_32(const flatbuffers::Vector<std::uint8_t>* from, session::Bytes32& to) {
    if (from == nullptr || from->size() != to.size()) return false;
    std::copy(from->begin(), from->end(), to.begin());
    return true;
}

// Copies, since the builder frees its buffer when it goes; the builder must already be finished.
std::vector<std::uint8_t> finished(const flatbuffers::FlatBufferBuilder& builder) {
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

// The ciphertext enters as its own hash, so each part after the label has a fixed size and needs
// no length prefix. The index goes in low byte first: hop 258 gives 02 01. Since block digest and
// index are both covered, a signed layer cannot be moved to another block or position.
Digest signed_hop_digest(std::span<const std::uint8_t, 32> block_digest, std::uint16_t hop_index,
                         std::span<const std::uint8_t> ciphertext) {
    const auto ciphertext_digest = crypto::blake3_hash(ciphertext);
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(hop_index),
                                            static_cast<std::uint8_t>(hop_index >> 8)};
    crypto::Blake3Hasher hasher;
    hasher.update(kHopLabel).update(block_digest).update(index).update(ciphertext_digest);
    return hasher.finalize();
}

// The two texts vary in length, so each is preceded by its size in eight bytes. Without that, "ab"
// with "c" and "a" with "bc" would hash alike; with it, sizes 2 and 1 differ from 1 and 2.
Digest endpoint_proof_digest(std::span<const std::uint8_t, 32> block_digest,
                             std::span<const std::uint8_t, 32> challenge, std::string_view circuit_id,
                             std::string_view endpoint) {
    crypto::Blake3Hasher hasher;
    hasher.update(kEndpointProofLabel).update(block_digest).update(challenge);
    hasher.update(little_endian(circuit_id.size())).update(circuit_id);
    hasher.update(little_endian(endpoint.size())).update(endpoint);
    return hasher.finalize();
}

// The author's signature is over the ciphertext, so it is checked before anything is decrypted,
// and a layer the author did not sign never reaches the relay's key.
std::expected<OpenedHopLayer, std::string> open_signed_hop_layer(const crypto::IdentityKey& relay,
                                                                 const crypto::ParsedPublicKey& author,
                                                                 std::span<const std::uint8_t, 32> block_digest,
                                                                 std::span<const std::uint8_t> layer) {
    // A copy, so that the tables are aligned for reading.
    const std::vector<std::uint8_t> owned(layer.begin(), layer.end());
    const auto* encrypted = verified_root<schema::EncryptedHopLayer>(owned);
    if (encrypted == nullptr) return std::unexpected(std::string("not an encrypted hop layer"));
    const auto* signature = encrypted->layer_signature();
    if (signature == nullptr || signature->size() != crypto::kEd25519SignatureSize) {
        return std::unexpected(std::string("layer without a 64-byte signature"));
    }
    const auto* ciphertext = encrypted->encrypted_layer();
    const std::span<const std::uint8_t> sealed(ciphertext->data(), ciphertext->size());
    // The index is the one the layer itself states. A changed index gives another digest and fails
    // the check below, so the index returned at the end is one the author signed.
    const auto digest = signed_hop_digest(block_digest, encrypted->hop_index(), sealed);
    if (!crypto::verify_ed25519_signature(author, {signature->data(), signature->size()}, digest)) {
        return std::unexpected(std::string("layer signature does not verify"));
    }
    // A circuit's layers for this relay are sealed under one sender key, so
    // the key comes from the process's cache, not an exchange per block.
    const auto plaintext = crypto::open_long_term_sealed_as_identity(relay, sealed);
    if (!plaintext) return std::unexpected(plaintext.error().message());
    // The plaintext is a buffer of its own and needs its own verification: a valid signature says
    // nothing about its layout.
    const auto* opened = verified_root<schema::CircuitHopLayer>(*plaintext);
    if (opened == nullptr) return std::unexpected(std::string("not a circuit hop layer"));
    OpenedHopLayer out;
    out.hop_index = encrypted->hop_index();
    out.next_hop = opened->next_hop()->str();
    // A missing inner layer and an empty one both come out as an empty vector, while `hop_payload`
    // keeps the two cases apart.
    if (const auto* inner = opened->inner_layer()) out.inner_layer.assign(inner->begin(), inner->end());
    if (const auto* payload = opened->hop_payload()) out.hop_payload.emplace(payload->begin(), payload->end());
    return out;
}

std::expected<HopSetupRequestFields, std::string> read_hop_setup_request(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
    const auto* request = verified_root<schema::HopSetupRequest>(owned);
    if (request == nullptr) return std::unexpected(std::string("not a hop setup request"));
    HopSetupRequestFields out;
    out.kind = request->kind();
    if (!copy_32(request->request_id(), out.request_id) || !copy_32(request->context(), out.context)) {
        return std::unexpected(std::string("hop setup request id or context is not 32 bytes"));
    }
    if (const auto* certificate = request->session_certificate()) {
        out.session_certificate.emplace(certificate->begin(), certificate->end());
    }
    // A request without the word reads as 0, so callers cannot tell it from one that sent 0.
    out.circuit_word = request->circuit_word().value_or(0);
    return out;
}

// Builds from the inside out: the challenge is finished to bytes, those bytes are signed, and the
// pair is sealed to `owner`. The request's id and context are repeated in it, so the owner can
// match the offer to its request.
std::expected<std::vector<std::uint8_t>, std::string> hop_challenge_offer(
    const crypto::IdentityKey& relay, const crypto::ParsedPublicKey& owner, const HopSetupRequestFields& request,
    const session::Bytes32& token, const session::Bytes32& block_digest, bool tamper) {
    flatbuffers::FlatBufferBuilder challenge_builder;
    const auto request_id = challenge_builder.CreateVector(request.request_id.data(), request.request_id.size());
    const auto context = challenge_builder.CreateVector(request.context.data(), request.context.size());
    const auto token_bytes = challenge_builder.CreateVector(token.data(), token.size());
    const auto digest = challenge_builder.CreateVector(block_digest.data(), block_digest.size());
    challenge_builder.Finish(schema::CreateHopChallenge(challenge_builder, request_id, context, token_bytes, digest));
    auto challenge = finished(challenge_builder);
    const auto signature = relay.sign(challenge);
    // Flipped after signing, so the offer still has its normal size and seals as usual, but the
    // signature no longer matches the challenge it travels with.
    if (tamper) challenge.back() ^= 0x01;

    flatbuffers::FlatBufferBuilder signed_builder;
    // The challenge is nested as plain bytes, not as a table, so the receiver can check the
    // signature over exactly what was signed.
    const auto challenge_vector = signed_builder.CreateVector(challenge);
    const auto signature_vector = signed_builder.CreateVector(signature.data(), signature.size());
    signed_builder.Finish(schema::CreateSignedHopChallenge(signed_builder, challenge_vector, signature_vector));
    auto sealed = crypto::seal_for_identity(owner, finished(signed_builder));
    if (!sealed) return std::unexpected(sealed.error().message());
    return std::move(*sealed);
}

// The proof carries only the endpoint's text and the signature. A verifier has to supply the block
// digest, challenge and circuit id itself to rebuild the digest.
std::vector<std::uint8_t> endpoint_proof(const crypto::IdentityKey& endpoint,
                                         std::span<const std::uint8_t, 32> block_digest,
                                         std::span<const std::uint8_t, 32> challenge, std::string_view circuit_id) {
    const std::string text = endpoint.text();
    const auto signature = endpoint.sign(endpoint_proof_digest(block_digest, challenge, circuit_id, text));
    flatbuffers::FlatBufferBuilder builder;
    const auto name = builder.CreateString(text);
    const auto signed_bytes = builder.CreateVector(signature.data(), signature.size());
    builder.Finish(schema::CreateEndpointProof(builder, name, signed_bytes));
    return finished(builder);
}

std::vector<std::uint8_t> verification_response(std::optional<std::span<const std::uint8_t>> endpoint_proof,
                                                std::span<const session::HopSetupReceipt> receipts) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<schema::HopSetupReceipt>> tables;
    // FlatBuffers does not allow a vector to be created while a table is open, so each receipt's
    // vectors come before its table. The receipts keep their order.
    for (const auto& receipt : receipts) {
        const auto id = builder.CreateVector(receipt.request_id.data(), receipt.request_id.size());
        const auto response = builder.CreateVector(receipt.response);
        tables.push_back(schema::CreateHopSetupReceipt(builder, id, response));
    }
    const auto receipt_vector = builder.CreateVector(tables);
    // An offset left at its default makes the builder omit the field, so no proof stays distinct
    // from an empty one.
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> proof;
    if (endpoint_proof) proof = builder.CreateVector(endpoint_proof->data(), endpoint_proof->size());
    builder.Finish(schema::CreateCircuitVerificationResponse(builder, proof, receipt_vector));
    return finished(builder);
}

// Lenient by design of its result: bytes that are no valid response give an empty list, the same
// as a response without receipts.
std::vector<session::HopSetupReceipt> travelling_receipts(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
    const auto* response = verified_root<schema::CircuitVerificationResponse>(owned);
    std::vector<session::HopSetupReceipt> out;
    if (response == nullptr || response->receipts() == nullptr) return out;
    for (const auto* receipt : *response->receipts()) {
        session::HopSetupReceipt entry;
        // Only the receipt with a malformed id is dropped. Of three receipts whose second has a
        // 16-byte id, the first and third are returned, in that order.
        if (!copy_32(receipt->request_id(), entry.request_id)) continue;
        entry.response.assign(receipt->response()->begin(), receipt->response()->end());
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace korvane::testbed::relay_node
