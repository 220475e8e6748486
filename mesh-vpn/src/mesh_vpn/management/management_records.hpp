// The owned records of signed management requests: what administrators send
// a Home host (host information, updates in chunks, commit, abort,
// refusals, signed artifact manifests) and what the host's reader returns.
// Used by the management host, update staging and the administrator side.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace korvane::mesh_vpn::management {

using Bytes32 = std::array<std::uint8_t, 32>;

// Versions compare as (major, minor, patch), most significant first.
struct ReleaseVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

enum class ManagementDomain : std::uint8_t { SignedCommand = 1, SignedManifest = 2 };

// Rejection codes (1 to 33) and update states (0 to 9, terminal 6 to 9) are
// carried as numbers; their meanings belong to the management host.
struct LastTerminalTransfer {
    Bytes32 transfer_id{};
    std::uint8_t state = 6;
    std::optional<std::uint8_t> rejection = std::nullopt;
    friend bool operator==(const LastTerminalTransfer&, const LastTerminalTransfer&) = default;
};

struct HostInfoRecord {
    ReleaseVersion release_version = {};
    std::uint8_t platform = 1;  // 1 or 2
    std::uint16_t management_version = 1;
    bool helper_available = false;
    std::uint8_t update_state = 0;
    std::optional<Bytes32> apply_challenge = std::nullopt;
    std::uint64_t helper_generation = 0;
    std::uint32_t challenge_remaining_seconds = 0;
    std::optional<LastTerminalTransfer> last_terminal = std::nullopt;
    friend bool operator==(const HostInfoRecord&, const HostInfoRecord&) = default;
};

struct UpdateTransferRef {
    Bytes32 transfer_id{};
    Bytes32 manifest_digest{};
    friend bool operator==(const UpdateTransferRef&, const UpdateTransferRef&) = default;
};

struct ArtifactChunkRecord {
    Bytes32 transfer_id{};
    Bytes32 manifest_digest{};
    std::uint32_t sequence = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data = {};  // 1 to 49,152 bytes
    Bytes32 chunk_blake3{};
    friend bool operator==(const ArtifactChunkRecord&, const ArtifactChunkRecord&) = default;
};

struct UpdateAckRecord {
    Bytes32 transfer_id{};
    Bytes32 manifest_digest{};
    std::uint32_t next_sequence = 0;
    std::uint64_t received_bytes = 0;
    std::uint8_t state = 0;
    std::optional<std::uint8_t> rejection = std::nullopt;
    friend bool operator==(const UpdateAckRecord&, const UpdateAckRecord&) = default;
};

struct ArtifactManifestRecord {
    Bytes32 transfer_id{};
    Bytes32 admin_signing_identity{};
    Bytes32 helper_challenge{};
    std::uint64_t helper_generation = 0;
    ReleaseVersion desired_version = {};
    ReleaseVersion expected_version = {};
    std::uint8_t platform = 1;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t total_chunks = 0;
    Bytes32 compressed_blake3{};
    Bytes32 executable_blake3{};
    friend bool operator==(const ArtifactManifestRecord&, const ArtifactManifestRecord&) = default;
};

// The payload variants, in union tag order (tag = index + 1).
namespace payload {
struct InfoRequest {
    friend bool operator==(const InfoRequest&, const InfoRequest&) = default;
};
struct HostInfo {
    HostInfoRecord info;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
struct BeginUpdate {
    std::vector<std::uint8_t> signed_manifest = {};  // a whole RLVM record, as received
    friend bool operator==(const BeginUpdate&, const BeginUpdate&) = default;
};
struct ResumeUpdate {
    UpdateTransferRef transfer;
    friend bool operator==(const ResumeUpdate&, const ResumeUpdate&) = default;
};
struct ArtifactChunk {
    ArtifactChunkRecord chunk;
    friend bool operator==(const ArtifactChunk&, const ArtifactChunk&) = default;
};
struct CommitUpdate {
    UpdateTransferRef transfer;
    friend bool operator==(const CommitUpdate&, const CommitUpdate&) = default;
};
struct UpdateAck {
    UpdateAckRecord ack;
    friend bool operator==(const UpdateAck&, const UpdateAck&) = default;
};
struct AbortUpdate {
    UpdateTransferRef transfer;
    friend bool operator==(const AbortUpdate&, const AbortUpdate&) = default;
};
struct Reject {
    std::uint8_t rejection = 1;  // 1 to 33
    friend bool operator==(const Reject&, const Reject&) = default;
};
struct ArtifactManifest {
    ArtifactManifestRecord manifest;
    friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};
}  // namespace payload

using ManagementPayloadRecord =
    std::variant<payload::InfoRequest, payload::HostInfo, payload::BeginUpdate, payload::ResumeUpdate,
                 payload::ArtifactChunk, payload::CommitUpdate, payload::UpdateAck, payload::AbortUpdate,
                 payload::Reject, payload::ArtifactManifest>;

struct ManagementRequestRecord {
    Bytes32 host_identity{};
    Bytes32 transport_identity{};
    Bytes32 request_id{};
    ManagementPayloadRecord payload;
    std::uint64_t request_sequence = 0;
    std::optional<Bytes32> boot_nonce = std::nullopt;
    ManagementDomain domain = ManagementDomain::SignedCommand;
    friend bool operator==(const ManagementRequestRecord&, const ManagementRequestRecord&) = default;
};

// A record whose signature and signer checked out. The signature itself is
// not kept; record_bytes are the whole record exactly as read.
struct VerifiedManagementRecord {
    std::vector<std::uint8_t> record_bytes = {};
    std::vector<std::uint8_t> body_bytes = {};
    ManagementRequestRecord request;
    Bytes32 signer_identity{};
};

}  // namespace korvane::mesh_vpn::management
