#include "relay/session/circuit_verification.hpp"

#include <algorithm>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_verification_bfbs_generated.h"
#include "relay/schema/generated/circuit_verification_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::session {

namespace {

namespace fb = flatbuffers;

constexpr std::uint64_t kMaxHopIndex = 65535;
// The request builder's starting capacity.
constexpr std::size_t kRequestBuilderCapacity = 160;

const korvane::wire::BufferFormat& request_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::CircuitVerificationRequestBinarySchema>(
        "korvane.relay.schema.CircuitVerificationRequest");
    return format;
}
const korvane::wire::BufferFormat& response_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::CircuitVerificationRequestBinarySchema>(
        "korvane.relay.schema.CircuitVerificationResponse");
    return format;
}
const korvane::wire::BufferFormat& signed_challenge_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::CircuitVerificationRequestBinarySchema>(
        "korvane.relay.schema.SignedHopChallenge");
    return format;
}
const korvane::wire::BufferFormat& challenge_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::CircuitVerificationRequestBinarySchema>(
        "korvane.relay.schema.HopChallenge");
    return format;
}

fb::Offset<fb::Vector<std::uint8_t>> bytes_field(fb::FlatBufferBuilder& builder, std::span<const std::uint8_t> bytes) {
    return builder.CreateVector(bytes.data(), bytes.size());
}

fb::Offset<fb::String> text_field(fb::FlatBufferBuilder& builder, std::string_view text) {
    return builder.CreateString(text.data(), text.size());
}

bool equals32(std::span<const std::uint8_t> field, const Bytes32& expected) {
    return field.size() == expected.size() && std::equal(field.begin(), field.end(), expected.begin());
}

Bytes32 to_bytes32(std::span<const std::uint8_t> bytes) {
    Bytes32 out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

std::span<const std::uint8_t> field_bytes(const fb::Vector<std::uint8_t>* vector) {
    return korvane::wire::bytes_or_empty(vector);
}

}  // namespace

std::string debug_form(CircuitSetupPhase phase) {
    switch (phase) {
        case CircuitSetupPhase::None: return "None";
        case CircuitSetupPhase::Offer: return "Offer";
        case CircuitSetupPhase::Finish: return "Finish";
    }
    return "<UNKNOWN " + std::to_string(static_cast<unsigned>(phase)) + ">";
}

std::expected<std::vector<std::uint8_t>, std::string> encode_hop_session_context(std::span<const std::string> path,
                                                                                 std::string_view circuit_id,
                                                                                 std::uint64_t circuit_generation,
                                                                                 std::uint64_t hop_index,
                                                                                 std::uint32_t circuit_word) {
    if (path.empty()) return std::unexpected(std::string("Missing session owner"));
    if (hop_index >= path.size() - 1) return std::unexpected(std::string("Missing session recipient"));
    if (hop_index > kMaxHopIndex) return std::unexpected(std::string("Session hop index exceeds protocol range"));
    // The digest covers these exact bytes, so the order of every call below
    // is part of the format.
    fb::FlatBufferBuilder builder;
    const auto owner = text_field(builder, path.front());
    const auto recipient = text_field(builder, path[hop_index + 1]);
    const auto circuit = text_field(builder, circuit_id);
    std::vector<fb::Offset<fb::String>> entries;
    entries.reserve(path.size());
    for (const auto& entry : path)
        entries.push_back(text_field(builder, entry));
    const auto path_vector = builder.CreateVector(entries);
    schema::HopSessionContextBuilder table(builder);
    table.add_circuit_generation(circuit_generation);
    table.add_circuit_word(circuit_word);
    table.add_path(path_vector);
    table.add_circuit_id(circuit);
    table.add_recipient(recipient);
    table.add_owner(owner);
    table.add_hop_index(static_cast<std::uint16_t>(hop_index));
    builder.Finish(table.Finish());
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<SessionBindingParameters, std::string> hop_session_context(std::span<const std::string> path,
                                                                         std::string_view circuit_id,
                                                                         std::uint64_t circuit_generation,
                                                                         std::uint64_t hop_index,
                                                                         std::uint32_t circuit_word) {
    auto bytes = encode_hop_session_context(path, circuit_id, circuit_generation, hop_index, circuit_word);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return SessionBindingParameters{kHopSessionRole, crypto::blake3_hash(*bytes)};
}

std::vector<std::uint8_t> build_hop_setup_request(std::uint8_t kind, const Bytes32& request_id,
                                                  const SessionBindingParameters& binding,
                                                  std::optional<std::span<const std::uint8_t>> session_certificate,
                                                  std::uint32_t circuit_word) {
    fb::FlatBufferBuilder builder;
    const auto id = bytes_field(builder, request_id);
    const auto context = bytes_field(builder, binding.context);
    fb::Offset<fb::Vector<std::uint8_t>> certificate = 0;
    if (session_certificate) certificate = bytes_field(builder, *session_certificate);
    builder.Finish(schema::CreateHopSetupRequest(builder, kind, id, context, certificate, circuit_word));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<Bytes32, std::string> open_hop_challenge(
    std::span<const std::uint8_t> response, const crypto::IdentityKey& identity, const crypto::ParsedPublicKey& hop_key,
    const Bytes32& request_id, const SessionBindingParameters& binding, const Bytes32& block_digest) {
    const auto opened = crypto::open_as_identity(identity, response);
    if (!opened) return std::unexpected(opened.error().message());
    const auto offer = korvane::wire::verify_root_at<schema::SignedHopChallenge>(signed_challenge_format(), *opened,
                                                                                 korvane::wire::kVerifyBaseAlignment);
    if (!offer) return std::unexpected(offer.error().message());
    const auto challenge_bytes = field_bytes(offer->root().challenge());
    const auto signature = field_bytes(offer->root().signature());
    if (signature.size() != crypto::kEd25519SignatureSize) {
        return std::unexpected(std::string("Invalid challenge signature length"));
    }
    if (const auto verified = crypto::verify_ed25519_signature(hop_key, signature, challenge_bytes); !verified) {
        return std::unexpected(std::string(crypto::to_string(verified.error())));
    }
    const auto challenge = korvane::wire::verify_root_at<schema::HopChallenge>(challenge_format(), challenge_bytes,
                                                                               korvane::wire::kVerifyBaseAlignment);
    if (!challenge) return std::unexpected(challenge.error().message());
    if (!equals32(field_bytes(challenge->root().request_id()), request_id) ||
        !equals32(field_bytes(challenge->root().context()), binding.context) ||
        !equals32(field_bytes(challenge->root().block_digest()), block_digest)) {
        return std::unexpected(std::string("Hop challenge does not match its offer"));
    }
    return parse_session_setup_token(field_bytes(challenge->root().challenge()));
}

std::expected<Bytes32, std::string> parse_session_setup_token(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::unexpected(std::string("Invalid session setup token length"));
    return to_bytes32(bytes);
}

std::vector<std::uint8_t> encode_circuit_verification_request(std::uint8_t kind, const Bytes32& challenge,
                                                              std::string_view circuit_id, std::string_view endpoint,
                                                              std::uint8_t setup_phase) {
    fb::FlatBufferBuilder builder(kRequestBuilderCapacity);
    const auto challenge_field = bytes_field(builder, challenge);
    const auto circuit = text_field(builder, circuit_id);
    const auto endpoint_field = text_field(builder, endpoint);
    builder.Finish(schema::CreateCircuitVerificationRequest(builder, kind, challenge_field, circuit, endpoint_field,
                                                            static_cast<schema::CircuitSetupPhase>(setup_phase)));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<CircuitVerificationRequest, std::string> read_circuit_verification_request(
    std::span<const std::uint8_t> bytes) {
    const auto verified = korvane::wire::verify_root_at<schema::CircuitVerificationRequest>(
        request_format(), bytes, korvane::wire::kVerifyBaseAlignment);
    if (!verified) return std::unexpected("Invalid circuit verification request: " + verified.error().message());
    const auto& root = verified->root();
    if (root.kind() != kCircuitVerificationRequestKind) {
        return std::unexpected(std::string("Circuit verification payload is not a request"));
    }
    const auto challenge = field_bytes(root.challenge());
    if (challenge.size() != 32) return std::unexpected(std::string("Circuit verification challenge must be 32 bytes"));
    CircuitVerificationRequest request{std::string(korvane::wire::text_or_empty(root.circuit_id())),
                                       std::string(korvane::wire::text_or_empty(root.endpoint())),
                                       to_bytes32(challenge), static_cast<CircuitSetupPhase>(root.setup_phase())};
    if (request.circuit_id.empty() || request.endpoint.empty()) {
        return std::unexpected(std::string("Circuit verification request has empty identity fields"));
    }
    return request;
}

std::expected<CircuitVerificationResponse, std::string> read_circuit_verification_response(
    std::span<const std::uint8_t> bytes) {
    const auto verified = korvane::wire::verify_root_at<schema::CircuitVerificationResponse>(
        response_format(), bytes, korvane::wire::kVerifyBaseAlignment);
    if (!verified) return std::unexpected(verified.error().message());
    const auto& root = verified->root();
    CircuitVerificationResponse response{korvane::wire::optional_bytes(root.endpoint_proof()), {}, verified->storage()};
    const auto* receipts = root.receipts();
    if (receipts == nullptr) return response;
    if (receipts->size() > kMaxHopSetupReceipts) return std::unexpected(std::string("Too many hop setup receipts"));
    response.receipts.reserve(receipts->size());
    for (const auto* receipt : *receipts) {
        const auto id = field_bytes(receipt->request_id());
        const auto answer = field_bytes(receipt->response());
        if (answer.size() > kMaxHopSetupResponse || id.size() != 32) {
            return std::unexpected(std::string("Invalid hop setup receipt size"));
        }
        const auto request_id = to_bytes32(id);
        const bool repeated = std::any_of(response.receipts.begin(), response.receipts.end(),
                                          [&](const HopSetupReceipt& kept) { return kept.request_id == request_id; });
        if (repeated) return std::unexpected(std::string("Duplicate hop setup receipt"));
        response.receipts.push_back(HopSetupReceipt{{answer.begin(), answer.end()}, request_id});
    }
    return response;
}

}  // namespace korvane::relay::session
