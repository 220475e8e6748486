/*
 * Turns management requests into signed records and back. Reading goes from the outside in: size,
 * identifier and FlatBuffers structure of the record, then the body through
 * decode_management_request, then the signature over the body's digest and the signer's role.
 * Writing runs the other way, sign_management_request encoding and signing the body before
 * write_signed_management_record wraps it. The exact body bytes are kept beside the parsed
 * request, because the signature covers those bytes and a re-encoding could differ.
 */
#include "mesh_vpn/management/signed_record.hpp"

#include <cstring>

#include "mesh_vpn/management/management_payload.hpp"
#include "mesh_vpn/management/record_fields.hpp"
#include "relay/schema/generated/vpn_management_bfbs_generated.h"
#include "relay/schema/generated/vpn_management_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::management {

namespace fb = relay::schema::management;
using Kind = ManagementTransportError::Kind;

namespace {

auto fail(Kind kind) {
    return refuse(kind);
}

// Built on the first call and reused; the language guarantees a single initialisation even when
// threads arrive together.
const korvane::wire::BufferFormat& record_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<fb::SignedManagementRecordBinarySchema>(
        "korvane.relay.schema.management.SignedManagementRecord");
    return format;
}

const korvane::wire::BufferFormat& request_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<fb::SignedManagementRecordBinarySchema>(
        "korvane.relay.schema.management.ManagementRequest");
    return format;
}

constexpr korvane::wire::VerifyLimits kLimits{
    .max_depth = 8, .max_tables = 32, .max_apparent_size = kManagementRecordLimit};

// A wrong length comes back as Malformed, while 32 bytes that do not parse as a public key come
// back as InvalidIdentity.
std::expected<Bytes32, ManagementTransportError> identity_field(const flatbuffers::Vector<std::uint8_t>* v) {
    auto key = management_identity_from_slice(korvane::wire::bytes_or_empty(v));
    if (!key) return std::unexpected(key.error());
    return key->bytes();
}

}  // namespace

bool has_rlvm_identifier(std::span<const std::uint8_t> bytes) {
    // FlatBuffers puts a four-byte root offset first and the file identifier after it, hence 8
    // bytes; the length test must come first so that memcmp stays inside the span.
    return bytes.size() >= 8 && std::memcmp(bytes.data() + 4, fb::SignedManagementRecordIdentifier(), 4) == 0;
}

std::expected<relay::crypto::ParsedPublicKey, ManagementTransportError> management_identity_from_bytes(
    const Bytes32& bytes) {
    auto key = relay::crypto::parse_public_key_bytes(bytes);
    if (!key) return fail(Kind::InvalidIdentity);
    return *key;
}

std::expected<relay::crypto::ParsedPublicKey, ManagementTransportError> management_identity_from_slice(
    std::span<const std::uint8_t> bytes) {
    auto exact = exact32(bytes);
    if (!exact) return std::unexpected(exact.error());
    return management_identity_from_bytes(*exact);
}

// Domain and payload must agree both ways: a manifest payload needs the manifest domain and the
// manifest domain needs a manifest payload.
std::expected<void, ManagementTransportError> validate_management_request(const ManagementRequestRecord& request) {
    const auto* manifest = std::get_if<payload::ArtifactManifest>(&request.payload);
    if (request.domain == ManagementDomain::SignedManifest) {
        if (manifest == nullptr) return fail(Kind::InvalidDomain);
        // A signed manifest is no request in a session's numbering: its request id repeats the
        // transfer id, its sequence stays 0, and the nonce ties it to one session.
        if (request.request_id != manifest->manifest.transfer_id || request.request_sequence != 0 ||
            !request.boot_nonce)
            return fail(Kind::InvalidPayload);
        return {};
    }
    if (manifest != nullptr) return fail(Kind::InvalidDomain);
    if (std::holds_alternative<payload::InfoRequest>(request.payload)) {
        // Without a nonce only sequence 0 passes, the form that opens a session; with a nonce any
        // sequence passes here, and the session table judges it.
        if (!request.boot_nonce && request.request_sequence != 0) return fail(Kind::StaleBoot);
        return {};
    }
    if (!request.boot_nonce) return fail(Kind::StaleBoot);
    return {};
}

std::expected<ManagementRequestRecord, ManagementTransportError> read_management_request(
    const fb::ManagementRequest& table) {
    if (table.protocol_version() != 1) return fail(Kind::UnsupportedProtocol);
    ManagementRequestRecord request;
    // The number on the wire is matched explicitly, so an unlisted value never becomes a
    // ManagementDomain.
    switch (table.domain()) {
        case 1: request.domain = ManagementDomain::SignedCommand; break;
        case 2: request.domain = ManagementDomain::SignedManifest; break;
        default: return fail(Kind::InvalidDomain);
    }
    auto host = identity_field(table.host_identity());
    if (!host) return std::unexpected(host.error());
    auto transport = identity_field(table.transport_identity());
    if (!transport) return std::unexpected(transport.error());
    auto request_id = exact32(korvane::wire::bytes_or_empty(table.request_id()));
    if (!request_id) return std::unexpected(request_id.error());
    // An absent nonce stays empty in the record, which is different from a nonce of the wrong
    // length: that is Malformed.
    if (table.boot_nonce()) {
        auto nonce = exact32(korvane::wire::bytes_or_empty(table.boot_nonce()));
        if (!nonce) return std::unexpected(nonce.error());
        request.boot_nonce = *nonce;
    }
    auto payload = read_management_payload(table, *host, *transport);
    if (!payload) return std::unexpected(payload.error());
    request.host_identity = *host;
    request.transport_identity = *transport;
    request.request_id = *request_id;
    request.payload = std::move(*payload);
    request.request_sequence = table.request_sequence();
    // The rules run last because they compare fields with each other, such as the request id with
    // the manifest's transfer id.
    if (auto ok = validate_management_request(request); !ok) return std::unexpected(ok.error());
    return request;
}

std::expected<ManagementRequestRecord, ManagementTransportError> decode_management_request(
    std::span<const std::uint8_t> body) {
    if (body.size() > kManagementRecordLimit) return fail(Kind::Oversized);
    const auto& format = request_format();
    const auto verified = korvane::wire::verify_root<fb::ManagementRequest>(format, body, kLimits);
    if (!verified) return fail(Kind::Malformed);
    return read_management_request(verified->root());
}

std::expected<VerifiedManagementRecord, ManagementTransportError> read_signed_management_record(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kManagementRecordLimit) return fail(Kind::Oversized);
    if (!has_rlvm_identifier(bytes)) return fail(Kind::Malformed);
    const auto& format = record_format();
    const auto verified = korvane::wire::verify_root<fb::SignedManagementRecord>(format, bytes, kLimits);
    if (!verified) return fail(Kind::Malformed);
    const auto& record = verified->root();

    const auto body = korvane::wire::bytes_or_empty(record.body());
    auto request = decode_management_request(body);
    if (!request) return std::unexpected(request.error());
    // The payload kind is known only after decoding, so the smaller limit is applied here: a
    // 5,000-byte record passes with an artifact chunk and is Oversized with anything else.
    if (bytes.size() > kManagementSmallRecordLimit && !std::holds_alternative<payload::ArtifactChunk>(request->payload))
        return fail(Kind::Oversized);
    const auto signer_bytes = korvane::wire::bytes_or_empty(record.signer_identity());
    const auto signature = korvane::wire::bytes_or_empty(record.signature());
    if (signer_bytes.size() != 32 || signature.size() != 64) return fail(Kind::Malformed);
    auto signer = management_identity_from_slice(signer_bytes);
    if (!signer) return std::unexpected(signer.error());
    const auto digest = relay::crypto::blake3_hash(body);
    if (!relay::crypto::verify_ed25519_signature(*signer, signature, digest)) return fail(Kind::InvalidSignature);

    // For a manifest the signer must be the signing identity named inside it, which may differ
    // from the transport identity; any other request must be signed by the transport identity
    // itself.
    if (request->domain == ManagementDomain::SignedManifest) {
        const auto* manifest = std::get_if<payload::ArtifactManifest>(&request->payload);
        if (manifest == nullptr || manifest->manifest.admin_signing_identity != signer->bytes())
            return fail(Kind::UnauthorizedSigner);
    } else if (request->transport_identity != signer->bytes()) {
        return fail(Kind::UnauthorizedTransport);
    }
    // The bytes are copied because the spans point into the caller's buffer, which may go before
    // the record does.
    return VerifiedManagementRecord{
        {bytes.begin(), bytes.end()}, {body.begin(), body.end()}, std::move(*request), signer->bytes()};
}

std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_management_request(
    const ManagementRequestRecord& request) {
    // The limit is only the builder's starting capacity; it grows for a chunk.
    flatbuffers::FlatBufferBuilder builder(kManagementSmallRecordLimit);
    // Vectors and the payload must be finished before the table builder starts, since FlatBuffers
    // does not allow nested construction.
    auto vec = [&](const Bytes32& b) { return builder.CreateVector(b.data(), b.size()); };
    const auto host = vec(request.host_identity);
    const auto transport = vec(request.transport_identity);
    const auto request_id = vec(request.request_id);
    const auto boot_nonce = request.boot_nonce ? vec(*request.boot_nonce) : 0;
    const auto payload = build_management_payload(builder, request.payload);

    fb::ManagementRequestBuilder table(builder);
    table.add_request_sequence(request.request_sequence);
    table.add_payload(payload.table);
    // The field is left out rather than written empty, so the reader sees no nonce instead of one
    // of the wrong length.
    if (request.boot_nonce) table.add_boot_nonce(boot_nonce);
    table.add_request_id(request_id);
    table.add_transport_identity(transport);
    table.add_host_identity(host);
    table.add_protocol_version(1);
    table.add_payload_type(payload.tag);
    table.add_domain(static_cast<std::uint8_t>(request.domain));
    builder.Finish(table.Finish());
    std::vector<std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    // Read back: what we would refuse is never produced.
    auto check = decode_management_request(bytes);
    if (!check) return std::unexpected(check.error());
    return bytes;
}

std::expected<relay::crypto::Blake3Digest, ManagementTransportError> management_request_digest(
    std::span<const std::uint8_t> body) {
    // A body that does not decode gets no digest, so a signer working from this function cannot
    // sign one.
    if (auto request = decode_management_request(body); !request) return std::unexpected(request.error());
    return relay::crypto::blake3_hash(body);
}

std::expected<VerifiedManagementRecord, ManagementTransportError> write_signed_management_record(
    std::span<const std::uint8_t> body, const Bytes32& signer_identity, std::span<const std::uint8_t, 64> signature) {
    // The body is checked before it is wrapped, then copied byte for byte, so the given signature
    // still covers it.
    if (auto digest = management_request_digest(body); !digest) return std::unexpected(digest.error());
    flatbuffers::FlatBufferBuilder builder(kManagementSmallRecordLimit);
    const auto body_vector = builder.CreateVector(body.data(), body.size());
    const auto signer = builder.CreateVector(signer_identity.data(), signer_identity.size());
    const auto sig = builder.CreateVector(signature.data(), signature.size());
    fb::SignedManagementRecordBuilder table(builder);
    table.add_signature(sig);
    table.add_signer_identity(signer);
    table.add_body(body_vector);
    fb::FinishSignedManagementRecordBuffer(builder, table.Finish());
    // Reading the finished buffer verifies the signature too, so a signature that does not match
    // the signer and body yields an error here, not a record.
    return read_signed_management_record({builder.GetBufferPointer(), builder.GetSize()});
}

std::expected<VerifiedManagementRecord, ManagementTransportError> sign_management_request(
    const ManagementRequestRecord& request, const relay::crypto::IdentityKey& signer) {
    auto body = encode_management_request(request);
    if (!body) return std::unexpected(body.error());
    // The encoder has already read the body back.
    const auto signature = signer.sign(relay::crypto::blake3_hash(*body));
    return write_signed_management_record(*body, signer.public_key().bytes(), signature);
}

relay::crypto::Blake3Digest verified_record_digest(const VerifiedManagementRecord& record) {
    return relay::crypto::blake3_hash(record.body_bytes);
}

}  // namespace korvane::mesh_vpn::management
