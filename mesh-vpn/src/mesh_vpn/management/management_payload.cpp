#include "mesh_vpn/management/management_payload.hpp"

#include <algorithm>

#include "mesh_vpn/management/record_fields.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/schema/generated/vpn_management_generated.h"
#include "wire/field_views.hpp"

namespace korvane::mesh_vpn::management {

namespace fb = relay::schema::management;
using Kind = ManagementTransportError::Kind;

namespace {

using Bytes = std::span<const std::uint8_t>;

Bytes bytes_of(const flatbuffers::Vector<std::uint8_t>* v) {
    return korvane::wire::bytes_or_empty(v);
}

auto fail(Kind kind) {
    return refuse(kind);
}

bool is_rejection(std::uint8_t code) {
    return code >= 1 && code <= 33;
}

std::optional<std::uint8_t> optional_code(std::uint8_t wire) {
    return wire == 0 ? std::nullopt : std::optional(wire);
}

std::expected<HostInfoRecord, ManagementTransportError> read_host_info(const fb::HostInfo& t) {
    if (t.role() != 1 || t.management_version() != 1 || (t.platform() != 1 && t.platform() != 2))
        return fail(Kind::InvalidPayload);
    HostInfoRecord info;
    if (t.apply_challenge()) {
        auto challenge = exact32(t.apply_challenge());
        if (!challenge) return std::unexpected(challenge.error());
        info.apply_challenge = *challenge;
    }
    if ((t.challenge_remaining_seconds() != 0) != info.apply_challenge.has_value()) return fail(Kind::InvalidPayload);
    if (info.apply_challenge && !t.helper_available()) return fail(Kind::InvalidPayload);
    if (t.last_terminal_transfer_id()) {
        auto id = exact32(t.last_terminal_transfer_id());
        if (!id) return std::unexpected(id.error());
        const std::uint8_t state = t.last_terminal_state();
        const std::uint8_t rejection = t.last_terminal_rejection();
        if (state < 6 || state > 9 || (rejection != 0 && !is_rejection(rejection))) return fail(Kind::InvalidPayload);
        info.last_terminal = LastTerminalTransfer{*id, state, optional_code(rejection)};
    } else if (t.last_terminal_state() != 0 || t.last_terminal_rejection() != 0) {
        return fail(Kind::InvalidPayload);
    }
    info.release_version = read_release_version(*t.release_version());
    if (t.update_state() > 9) return fail(Kind::InvalidPayload);
    info.platform = t.platform();
    info.management_version = t.management_version();
    info.update_state = t.update_state();
    info.helper_available = t.helper_available();
    info.helper_generation = t.helper_generation();
    info.challenge_remaining_seconds = t.challenge_remaining_seconds();
    return info;
}

template <class Table>
std::expected<UpdateTransferRef, ManagementTransportError> read_transfer_ref(const Table& t) {
    auto transfer_id = exact32(t.transfer_id());
    if (!transfer_id) return std::unexpected(transfer_id.error());
    auto digest = exact32(t.manifest_digest());
    if (!digest) return std::unexpected(digest.error());
    return UpdateTransferRef{*transfer_id, *digest};
}

std::expected<ArtifactChunkRecord, ManagementTransportError> read_chunk(const fb::ArtifactChunk& t) {
    const auto data = bytes_of(t.data());
    if (data.empty() || data.size() > kArtifactChunkBytes) return fail(Kind::InvalidArtifactBounds);
    auto hash = exact32(t.chunk_blake3());
    if (!hash) return std::unexpected(hash.error());
    if (relay::crypto::blake3_hash(data) != *hash) return fail(Kind::InvalidArtifactBounds);
    auto ref = read_transfer_ref(t);
    if (!ref) return std::unexpected(ref.error());
    return ArtifactChunkRecord{ref->transfer_id, ref->manifest_digest,       t.sequence(),
                               t.offset(),       {data.begin(), data.end()}, *hash};
}

std::expected<UpdateAckRecord, ManagementTransportError> read_ack(const fb::UpdateAck& t) {
    auto ref = read_transfer_ref(t);
    if (!ref) return std::unexpected(ref.error());
    if (t.state() > 9 || (t.rejection() != 0 && !is_rejection(t.rejection()))) return fail(Kind::InvalidPayload);
    return UpdateAckRecord{ref->transfer_id, ref->manifest_digest,        t.next_sequence(), t.received_bytes(),
                           t.state(),        optional_code(t.rejection())};
}

std::expected<ArtifactManifestRecord, ManagementTransportError> read_manifest(const fb::ArtifactManifest& t) {
    if (t.artifact_kind() != 1 || t.compression() != 1 || (t.platform() != 1 && t.platform() != 2))
        return fail(Kind::InvalidPayload);
    const std::uint64_t chunk = t.chunk_size();
    const std::uint64_t compressed = t.compressed_size();
    const std::uint64_t uncompressed = t.uncompressed_size();
    std::uint64_t rounded = 0;
    const bool bounds_ok = chunk == kArtifactChunkBytes && compressed >= 1 && compressed <= kLargestArtifact &&
                           uncompressed >= 1 && uncompressed <= kLargestArtifact &&
                           !__builtin_add_overflow(compressed, chunk - 1, &rounded) && rounded / chunk <= UINT32_MAX &&
                           rounded / chunk == t.total_chunks();
    if (!bounds_ok) return fail(Kind::InvalidArtifactBounds);
    const auto desired = read_release_version(*t.desired_version());
    const auto expected = read_release_version(*t.expected_version());
    if (!(desired > expected)) return fail(Kind::InvalidReleaseVersion);

    ArtifactManifestRecord m;
    auto transfer_id = exact32(t.transfer_id());
    if (!transfer_id) return std::unexpected(transfer_id.error());
    auto signer = management_identity_from_slice(bytes_of(t.admin_signing_identity()));
    if (!signer) return std::unexpected(signer.error());
    auto challenge = exact32(t.helper_challenge());
    if (!challenge) return std::unexpected(challenge.error());
    auto compressed_hash = exact32(t.compressed_blake3());
    if (!compressed_hash) return std::unexpected(compressed_hash.error());
    auto executable_hash = exact32(t.executable_blake3());
    if (!executable_hash) return std::unexpected(executable_hash.error());
    m.transfer_id = *transfer_id;
    m.admin_signing_identity = signer->bytes();
    m.helper_challenge = *challenge;
    m.helper_generation = t.helper_generation();
    m.desired_version = desired;
    m.expected_version = expected;
    m.platform = t.platform();
    m.compressed_size = compressed;
    m.uncompressed_size = uncompressed;
    m.chunk_size = t.chunk_size();
    m.total_chunks = t.total_chunks();
    m.compressed_blake3 = *compressed_hash;
    m.executable_blake3 = *executable_hash;
    return m;
}

template <class T, class E>
std::expected<ManagementPayloadRecord, ManagementTransportError> wrap(std::expected<E, ManagementTransportError> r) {
    if (!r) return std::unexpected(r.error());
    return T{std::move(*r)};
}

flatbuffers::Offset<fb::ReleaseVersion> build_version(flatbuffers::FlatBufferBuilder& b, const ReleaseVersion& v) {
    return fb::CreateReleaseVersion(b, v.major, v.minor, v.patch);
}

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> vec(flatbuffers::FlatBufferBuilder& b,
                                                           std::span<const std::uint8_t> bytes) {
    return b.CreateVector(bytes.data(), bytes.size());
}

}  // namespace

ReleaseVersion read_release_version(const fb::ReleaseVersion& version) {
    return {version.major(), version.minor(), version.patch()};
}

std::expected<ManagementPayloadRecord, ManagementTransportError> read_management_payload(
    const fb::ManagementRequest& request, const Bytes32& host_identity, const Bytes32& transport_identity) {
    const auto tag = request.payload_type();
    if (request.payload() == nullptr) return fail(Kind::InvalidPayload);
    switch (tag) {
        case fb::ManagementPayload::InfoRequest: return payload::InfoRequest{};
        case fb::ManagementPayload::HostInfo:
            return wrap<payload::HostInfo>(read_host_info(*request.payload_as_HostInfo()));
        case fb::ManagementPayload::BeginUpdate: {
            const auto manifest = bytes_of(request.payload_as_BeginUpdate()->signed_manifest());
            if (manifest.size() > kSignedManifestLimit) return fail(Kind::Oversized);
            auto nested = read_signed_management_record(manifest);
            if (!nested) return std::unexpected(nested.error());
            if (auto ok = check_signed_manifest(*nested, host_identity, transport_identity); !ok)
                return std::unexpected(ok.error());
            return payload::BeginUpdate{std::move(nested->record_bytes)};
        }
        case fb::ManagementPayload::ResumeUpdate:
            return wrap<payload::ResumeUpdate>(read_transfer_ref(*request.payload_as_ResumeUpdate()));
        case fb::ManagementPayload::ArtifactChunk:
            return wrap<payload::ArtifactChunk>(read_chunk(*request.payload_as_ArtifactChunk()));
        case fb::ManagementPayload::CommitUpdate:
            return wrap<payload::CommitUpdate>(read_transfer_ref(*request.payload_as_CommitUpdate()));
        case fb::ManagementPayload::UpdateAck:
            return wrap<payload::UpdateAck>(read_ack(*request.payload_as_UpdateAck()));
        case fb::ManagementPayload::AbortUpdate:
            return wrap<payload::AbortUpdate>(read_transfer_ref(*request.payload_as_AbortUpdate()));
        case fb::ManagementPayload::Reject: {
            const std::uint8_t code = request.payload_as_Reject()->rejection();
            if (!is_rejection(code)) return fail(Kind::InvalidPayload);
            return payload::Reject{code};
        }
        case fb::ManagementPayload::ArtifactManifest:
            return wrap<payload::ArtifactManifest>(read_manifest(*request.payload_as_ArtifactManifest()));
        default: return fail(Kind::InvalidPayload);
    }
}

BuiltManagementPayload build_management_payload(flatbuffers::FlatBufferBuilder& b,
                                                const ManagementPayloadRecord& record) {
    using T = fb::ManagementPayload;
    auto transfer_ref = [&](const UpdateTransferRef& r) {
        return std::pair(vec(b, r.transfer_id), vec(b, r.manifest_digest));
    };
    return std::visit(
        [&](const auto& p) -> BuiltManagementPayload {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, payload::InfoRequest>) {
                return {T::InfoRequest, fb::CreateInfoRequest(b).Union()};
            } else if constexpr (std::is_same_v<P, payload::HostInfo>) {
                const auto& i = p.info;
                const auto version = build_version(b, i.release_version);
                const auto challenge = i.apply_challenge ? vec(b, *i.apply_challenge) : 0;
                const auto terminal = i.last_terminal ? vec(b, i.last_terminal->transfer_id) : 0;
                return {T::HostInfo, fb::CreateHostInfo(b, 1, version, i.platform, i.management_version,
                                                        i.helper_available, i.update_state, challenge,
                                                        i.helper_generation, i.challenge_remaining_seconds, terminal,
                                                        i.last_terminal ? i.last_terminal->state : 0,
                                                        i.last_terminal ? i.last_terminal->rejection.value_or(0) : 0)
                                         .Union()};
            } else if constexpr (std::is_same_v<P, payload::BeginUpdate>) {
                const auto manifest = vec(b, p.signed_manifest);
                return {T::BeginUpdate, fb::CreateBeginUpdate(b, manifest).Union()};
            } else if constexpr (std::is_same_v<P, payload::ResumeUpdate>) {
                const auto [id, digest] = transfer_ref(p.transfer);
                return {T::ResumeUpdate, fb::CreateResumeUpdate(b, id, digest).Union()};
            } else if constexpr (std::is_same_v<P, payload::CommitUpdate>) {
                const auto [id, digest] = transfer_ref(p.transfer);
                return {T::CommitUpdate, fb::CreateCommitUpdate(b, id, digest).Union()};
            } else if constexpr (std::is_same_v<P, payload::AbortUpdate>) {
                const auto [id, digest] = transfer_ref(p.transfer);
                return {T::AbortUpdate, fb::CreateAbortUpdate(b, id, digest).Union()};
            } else if constexpr (std::is_same_v<P, payload::ArtifactChunk>) {
                const auto& c = p.chunk;
                const auto id = vec(b, c.transfer_id);
                const auto digest = vec(b, c.manifest_digest);
                const auto data = vec(b, c.data);
                const auto hash = vec(b, c.chunk_blake3);
                return {T::ArtifactChunk,
                        fb::CreateArtifactChunk(b, id, digest, c.sequence, c.offset, data, hash).Union()};
            } else if constexpr (std::is_same_v<P, payload::UpdateAck>) {
                const auto& a = p.ack;
                const auto id = vec(b, a.transfer_id);
                const auto digest = vec(b, a.manifest_digest);
                return {T::UpdateAck, fb::CreateUpdateAck(b, id, digest, a.next_sequence, a.received_bytes, a.state,
                                                          a.rejection.value_or(0))
                                          .Union()};
            } else if constexpr (std::is_same_v<P, payload::Reject>) {
                return {T::Reject, fb::CreateReject(b, p.rejection).Union()};
            } else {
                const auto& m = p.manifest;
                const auto id = vec(b, m.transfer_id);
                const auto signer = vec(b, m.admin_signing_identity);
                const auto challenge = vec(b, m.helper_challenge);
                const auto desired = build_version(b, m.desired_version);
                const auto expected = build_version(b, m.expected_version);
                const auto compressed = vec(b, m.compressed_blake3);
                const auto executable = vec(b, m.executable_blake3);
                return {T::ArtifactManifest,
                        fb::CreateArtifactManifest(b, 1, id, signer, challenge, m.helper_generation, desired, expected,
                                                   m.platform, 1, m.compressed_size, m.uncompressed_size, m.chunk_size,
                                                   m.total_chunks, compressed, executable)
                            .Union()};
            }
        },
        record);
}

std::expected<ArtifactManifestRecord, ManagementTransportError> check_signed_manifest(
    const VerifiedManagementRecord& record, const Bytes32& host_identity, const Bytes32& transport_identity) {
    const auto& request = record.request;
    if (request.domain != ManagementDomain::SignedManifest) return fail(Kind::InvalidDomain);
    if (request.host_identity != host_identity || request.transport_identity != transport_identity)
        return fail(Kind::WrongTarget);
    const auto* manifest = std::get_if<payload::ArtifactManifest>(&request.payload);
    if (manifest == nullptr) return fail(Kind::InvalidPayload);
    if (record.signer_identity != manifest->manifest.admin_signing_identity) return fail(Kind::UnauthorizedSigner);
    return manifest->manifest;
}

std::expected<void, ManagementTransportError> check_artifact_chunk(const ArtifactManifestRecord& manifest,
                                                                   std::uint32_t sequence, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   const Bytes32& expected_blake3) {
    if (sequence >= manifest.total_chunks) return fail(Kind::InvalidArtifactBounds);
    const std::uint64_t start = std::uint64_t{sequence} * manifest.chunk_size;
    if (offset != start || start > manifest.compressed_size) return fail(Kind::InvalidArtifactBounds);
    const std::uint64_t expected_length =
        std::min<std::uint64_t>(manifest.chunk_size, manifest.compressed_size - start);
    if (data.size() != expected_length) return fail(Kind::InvalidArtifactBounds);
    if (relay::crypto::blake3_hash(data) != expected_blake3) return fail(Kind::InvalidArtifactBounds);
    return {};
}

}  // namespace korvane::mesh_vpn::management
