// The payload union of a management request: reading a verified payload
// into its owned record with the payload rules, building it back, checking
// a signed manifest carried by a BeginUpdate and an artifact chunk against
// its manifest.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <expected>
#include <span>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"

namespace korvane::relay::schema::management {
struct ManagementRequest;
struct ReleaseVersion;
enum class ManagementPayload : std::uint8_t;
}  // namespace korvane::relay::schema::management

namespace korvane::mesh_vpn::management {

inline constexpr std::uint32_t kArtifactChunkBytes = 49'152;
inline constexpr std::uint64_t kLargestArtifact = 268'435'456;
inline constexpr std::size_t kSignedManifestLimit = 4'096;

// Reads the payload of a verified request table, whose identities the
// BeginUpdate check compares with its nested manifest record.
std::expected<ManagementPayloadRecord, ManagementTransportError> read_management_payload(
    const relay::schema::management::ManagementRequest& request, const Bytes32& host_identity,
    const Bytes32& transport_identity);

// Builds the payload's table; returns its union tag and offset.
struct BuiltManagementPayload {
    relay::schema::management::ManagementPayload tag;
    flatbuffers::Offset<void> table;
};
BuiltManagementPayload build_management_payload(flatbuffers::FlatBufferBuilder& builder,
                                                const ManagementPayloadRecord& payload);

// The nested manifest of a BeginUpdate: it must be a SignedManifest for the
// same host and transport identities, signed by its own admin signing key.
std::expected<ArtifactManifestRecord, ManagementTransportError> check_signed_manifest(
    const VerifiedManagementRecord& record, const Bytes32& host_identity, const Bytes32& transport_identity);

// One received chunk against the manifest of the running transfer.
std::expected<void, ManagementTransportError> check_artifact_chunk(const ArtifactManifestRecord& manifest,
                                                                   std::uint32_t sequence, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   const Bytes32& expected_blake3);

ReleaseVersion read_release_version(const relay::schema::management::ReleaseVersion& version);

}  // namespace korvane::mesh_vpn::management
