#include "mesh_vpn/management/update_handoff.hpp"

#include <cstring>

#include "mesh_vpn/management/record_fields.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/schema/generated/vpn_update_state_bfbs_generated.h"
#include "relay/schema/generated/vpn_update_state_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::management {

namespace fb = relay::schema::update_state;
using Kind = ManagementTransportError::Kind;
using Bytes = std::span<const std::uint8_t>;

namespace {

auto fail(Kind kind) {
    return refuse(kind);
}

const korvane::wire::BufferFormat& handoff_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<fb::UpdateHandoffBinarySchema>(
        "korvane.relay.schema.update_state.UpdateHandoff");
    return format;
}

const korvane::wire::BufferFormat& body_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<fb::UpdateHandoffBinarySchema>(
        "korvane.relay.schema.update_state.HostHealthReceiptBody");
    return format;
}

constexpr korvane::wire::VerifyLimits kLimits{
    .max_depth = 8, .max_tables = 32, .max_apparent_size = kUpdateHandoffLimit};

ReleaseVersion version_of(const fb::ReleaseVersion& v) {
    return {v.major(), v.minor(), v.patch()};
}

flatbuffers::Offset<fb::ReleaseVersion> build_version(flatbuffers::FlatBufferBuilder& b, const ReleaseVersion& v) {
    return fb::CreateReleaseVersion(b, v.major, v.minor, v.patch);
}

std::optional<Bytes32> optional32(const flatbuffers::Vector<std::uint8_t>* v, bool& malformed) {
    if (!v) return std::nullopt;
    auto exact = exact32(v);
    if (!exact) {
        malformed = true;
        return std::nullopt;
    }
    return *exact;
}

// The combination rules a RootStatus obeys on both sides.
bool status_is_consistent(bool challenge, std::uint32_t remaining, bool health_nonce, std::uint8_t state,
                          bool transfer_id) {
    return challenge == (remaining != 0) && health_nonce == (state == 3) && (state != 3 || transfer_id);
}

std::expected<LifecycleRecord, ManagementTransportError> read_journal(const fb::RootJournal& t) {
    if (t.state() < 1 || t.state() > 6) return fail(Kind::InvalidPayload);
    lifecycle::RootJournal j;
    j.generation = t.generation();
    j.state = t.state();
    for (auto [field, out] :
         {std::pair{t.manifest_digest(), &j.manifest_digest},
          std::pair{t.previous_executable_blake3(), &j.previous_executable_blake3},
          std::pair{t.desired_executable_blake3(), &j.desired_executable_blake3},
          std::pair{t.transfer_id(), &j.transfer_id}, std::pair{t.health_nonce(), &j.health_nonce}}) {
        auto exact = exact32(field);
        if (!exact) return std::unexpected(exact.error());
        *out = *exact;
    }
    j.previous_version = version_of(*t.previous_version());
    j.desired_version = version_of(*t.desired_version());
    j.installed_version_floor = version_of(*t.installed_version_floor());
    j.rollback_attempted = t.rollback_attempted();
    return j;
}

std::expected<LifecycleRecord, ManagementTransportError> read_status(const fb::RootStatus& t) {
    bool malformed = false;
    lifecycle::RootStatus s;
    s.challenge = optional32(t.challenge(), malformed);
    s.transfer_id = optional32(t.transfer_id(), malformed);
    s.health_nonce = optional32(t.health_nonce(), malformed);
    if (malformed) return fail(Kind::Malformed);
    if (!status_is_consistent(s.challenge.has_value(), t.challenge_remaining_seconds(), s.health_nonce.has_value(),
                              t.state(), s.transfer_id.has_value()))
        return fail(Kind::InvalidPayload);
    s.generation = t.generation();
    if (t.state() > 6) return fail(Kind::InvalidPayload);
    s.state = t.state();
    s.challenge_remaining_seconds = t.challenge_remaining_seconds();
    if (t.rejection() > 33) return fail(Kind::InvalidPayload);
    if (t.rejection() != 0) s.rejection = static_cast<std::uint8_t>(t.rejection() - 1);
    return s;
}

std::expected<void, ManagementTransportError> check_signed_manifest_domain(Bytes manifest) {
    auto record = read_signed_management_record(manifest);
    if (!record) return std::unexpected(record.error());
    if (record->request.domain != ManagementDomain::SignedManifest) return fail(Kind::InvalidDomain);
    return {};
}

std::expected<LifecycleRecord, ManagementTransportError> read_receipt(const fb::SignedHostHealthReceipt& t) {
    const auto body = korvane::wire::bytes_or_empty(t.body());
    auto signer = management_identity_from_slice(korvane::wire::bytes_or_empty(t.signer_identity()));
    if (!signer) return std::unexpected(signer.error());
    const auto signature = korvane::wire::bytes_or_empty(t.signature());
    if (signature.size() != 64) return fail(Kind::Malformed);
    if (!relay::crypto::verify_ed25519_signature(*signer, signature, relay::crypto::blake3_hash(body)))
        return fail(Kind::InvalidSignature);
    auto fields = decode_host_health_receipt_body(body);
    if (!fields) return std::unexpected(fields.error());
    if (fields->host_identity != signer->bytes()) return fail(Kind::UnauthorizedSigner);
    lifecycle::SignedHostHealthReceipt r{.body = {body.begin(), body.end()},
                                         .transfer_id = fields->transfer_id,
                                         .host_identity = fields->host_identity,
                                         .health_nonce = fields->health_nonce,
                                         .executable_blake3 = fields->executable_blake3,
                                         .release_version = fields->release_version};
    std::memcpy(r.signature.data(), signature.data(), 64);
    return r;
}

std::expected<LifecycleRecord, ManagementTransportError> read_payload(const fb::UpdateHandoff& root) {
    switch (root.payload_type()) {
        case fb::LifecyclePayload::RootJournal:
            if (const auto* t = root.payload_as_RootJournal()) return read_journal(*t);
            break;
        case fb::LifecyclePayload::RootStatus:
            if (const auto* t = root.payload_as_RootStatus()) return read_status(*t);
            break;
        case fb::LifecyclePayload::ApplyRequest:
            if (const auto* t = root.payload_as_ApplyRequest()) {
                const auto manifest = korvane::wire::bytes_or_empty(t->signed_manifest());
                std::vector<std::uint8_t> copy(manifest.begin(), manifest.end());
                if (auto ok = check_signed_manifest_domain(copy); !ok) return std::unexpected(ok.error());
                return lifecycle::ApplyRequest{std::move(copy)};
            }
            break;
        case fb::LifecyclePayload::SignedHostHealthReceipt:
            if (const auto* t = root.payload_as_SignedHostHealthReceipt()) return read_receipt(*t);
            break;
        case fb::LifecyclePayload::ExecutableProbe:
            if (const auto* t = root.payload_as_ExecutableProbe()) {
                if (t->management_version() != 1 || (t->platform() != 1 && t->platform() != 2))
                    return fail(Kind::InvalidPayload);
                return lifecycle::ExecutableProbe{version_of(*t->release_version()), 1, t->platform()};
            }
            break;
        case fb::LifecyclePayload::ChallengeRequest:
            if (root.payload_as_ChallengeRequest()) return lifecycle::ChallengeRequest{};
            break;
        default: break;
    }
    return fail(Kind::InvalidPayload);
}

struct BuiltLifecycle {
    fb::LifecyclePayload tag;
    flatbuffers::Offset<void> table;
};

std::expected<BuiltLifecycle, ManagementTransportError> build_payload(flatbuffers::FlatBufferBuilder& b,
                                                                      const LifecycleRecord& record) {
    auto vec = [&](Bytes bytes) { return b.CreateVector(bytes.data(), bytes.size()); };
    using T = fb::LifecyclePayload;
    return std::visit(
        [&](const auto& r) -> std::expected<BuiltLifecycle, ManagementTransportError> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, lifecycle::RootJournal>) {
                const auto digest = vec(r.manifest_digest);
                const auto previous = vec(r.previous_executable_blake3);
                const auto desired = vec(r.desired_executable_blake3);
                const auto transfer = vec(r.transfer_id);
                const auto nonce = vec(r.health_nonce);
                const auto previous_version = build_version(b, r.previous_version);
                const auto desired_version = build_version(b, r.desired_version);
                const auto floor = build_version(b, r.installed_version_floor);
                return BuiltLifecycle{
                    T::RootJournal,
                    fb::CreateRootJournal(b, r.generation, r.state, digest, previous, desired, transfer, nonce,
                                          previous_version, desired_version, floor, r.rollback_attempted)
                        .Union()};
            } else if constexpr (std::is_same_v<R, lifecycle::RootStatus>) {
                if (!status_is_consistent(r.challenge.has_value(), r.challenge_remaining_seconds,
                                          r.health_nonce.has_value(), r.state, r.transfer_id.has_value()))
                    return fail(Kind::InvalidPayload);
                const auto challenge = r.challenge ? vec(*r.challenge) : 0;
                const auto transfer = r.transfer_id ? vec(*r.transfer_id) : 0;
                const auto nonce = r.health_nonce ? vec(*r.health_nonce) : 0;
                const std::uint8_t rejection = r.rejection ? static_cast<std::uint8_t>(*r.rejection + 1) : 0;
                return BuiltLifecycle{T::RootStatus,
                                      fb::CreateRootStatus(b, r.generation, r.state, challenge,
                                                           r.challenge_remaining_seconds, transfer, nonce, rejection)
                                          .Union()};
            } else if constexpr (std::is_same_v<R, lifecycle::ApplyRequest>) {
                if (r.signed_manifest.size() > kUpdateHandoffLimit) return fail(Kind::Oversized);
                if (auto ok = check_signed_manifest_domain(r.signed_manifest); !ok) return std::unexpected(ok.error());
                const auto manifest = vec(r.signed_manifest);
                return BuiltLifecycle{T::ApplyRequest, fb::CreateApplyRequest(b, manifest).Union()};
            } else if constexpr (std::is_same_v<R, lifecycle::SignedHostHealthReceipt>) {
                auto fields = decode_host_health_receipt_body(r.body);
                if (!fields) return std::unexpected(fields.error());
                const HostHealthReceiptBodyRecord own{r.transfer_id, r.host_identity, r.health_nonce,
                                                      r.executable_blake3, r.release_version};
                if (*fields != own) return fail(Kind::Malformed);
                auto signer = management_identity_from_bytes(r.host_identity);
                if (!signer) return std::unexpected(signer.error());
                if (!relay::crypto::verify_ed25519_signature(*signer, r.signature, relay::crypto::blake3_hash(r.body)))
                    return fail(Kind::InvalidSignature);
                const auto body = vec(r.body);
                const auto signer_identity = vec(r.host_identity);
                const auto signature = vec(r.signature);
                return BuiltLifecycle{T::SignedHostHealthReceipt,
                                      fb::CreateSignedHostHealthReceipt(b, body, signer_identity, signature).Union()};
            } else if constexpr (std::is_same_v<R, lifecycle::ExecutableProbe>) {
                if (r.management_version != 1) return fail(Kind::InvalidPayload);
                const auto version = build_version(b, r.release_version);
                return BuiltLifecycle{T::ExecutableProbe, fb::CreateExecutableProbe(b, version, r.platform, 1).Union()};
            } else {
                return BuiltLifecycle{T::ChallengeRequest, fb::CreateChallengeRequest(b).Union()};
            }
        },
        record);
}

}  // namespace

bool has_rlhp_identifier(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "RLHP", 4) == 0;
}

std::expected<HostHealthReceiptBodyRecord, ManagementTransportError> decode_host_health_receipt_body(
    std::span<const std::uint8_t> body) {
    const auto& format = body_format();
    if (body.size() < 4) return fail(Kind::Malformed);
    const auto verified = korvane::wire::verify_root<fb::HostHealthReceiptBody>(format, body, kLimits);
    if (!verified) return fail(Kind::Malformed);
    const auto& t = verified->root();
    auto transfer = exact32(t.transfer_id());
    if (!transfer) return std::unexpected(transfer.error());
    auto host = management_identity_from_slice(korvane::wire::bytes_or_empty(t.host_identity()));
    if (!host) return std::unexpected(host.error());
    auto nonce = exact32(t.health_nonce());
    if (!nonce) return std::unexpected(nonce.error());
    auto executable = exact32(t.executable_blake3());
    if (!executable) return std::unexpected(executable.error());
    return HostHealthReceiptBodyRecord{*transfer, host->bytes(), *nonce, *executable, version_of(*t.release_version())};
}

std::expected<LifecycleRecord, ManagementTransportError> read_update_handoff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kUpdateHandoffLimit) return fail(Kind::Oversized);
    if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, fb::UpdateHandoffIdentifier(), 4) != 0)
        return fail(Kind::Malformed);
    const auto& format = handoff_format();
    const auto verified = korvane::wire::verify_root<fb::UpdateHandoff>(format, bytes, kLimits);
    if (!verified) return fail(Kind::Malformed);
    return read_payload(verified->root());
}

std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_update_handoff(
    const LifecycleRecord& record) {
    flatbuffers::FlatBufferBuilder builder(kUpdateHandoffLimit);
    auto payload = build_payload(builder, record);
    if (!payload) return std::unexpected(payload.error());
    fb::UpdateHandoffBuilder root(builder);
    root.add_payload(payload->table);
    root.add_payload_type(payload->tag);
    fb::FinishUpdateHandoffBuffer(builder, root.Finish());
    if (builder.GetSize() > kUpdateHandoffLimit) return fail(Kind::Oversized);
    std::vector<std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    if (auto check = read_update_handoff(bytes); !check) return std::unexpected(check.error());
    return bytes;
}

std::expected<LifecycleRecord, ManagementTransportError> sign_host_health_receipt(
    const Bytes32& transfer_id, const Bytes32& host_identity, const Bytes32& health_nonce,
    const Bytes32& executable_blake3, const ReleaseVersion& release_version,
    const relay::crypto::IdentityKey& host_key) {
    if (host_key.public_key().bytes() != host_identity) return fail(Kind::UnauthorizedSigner);
    flatbuffers::FlatBufferBuilder builder(kUpdateHandoffLimit);
    auto vec = [&](const Bytes32& b) { return builder.CreateVector(b.data(), b.size()); };
    const auto transfer = vec(transfer_id);
    const auto host = vec(host_identity);
    const auto nonce = vec(health_nonce);
    const auto executable = vec(executable_blake3);
    const auto version = build_version(builder, release_version);
    builder.Finish(fb::CreateHostHealthReceiptBody(builder, transfer, host, nonce, executable, version));
    std::vector<std::uint8_t> body(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    const auto signature = host_key.sign(relay::crypto::blake3_hash(body));
    return lifecycle::SignedHostHealthReceipt{std::move(body),   transfer_id,     host_identity, health_nonce,
                                              executable_blake3, release_version, signature};
}

}  // namespace korvane::mesh_vpn::management
