// Signed management records ("RLVM"): a ManagementRequest body, its
// signer's 32-byte identity and an Ed25519 signature over BLAKE3(body).
// The reader checks size, structure, request rules, signature and the
// signer's role for the request's domain; whether the signer is one of the
// host's administrators is the caller's decision. Writers read their own
// output back, so nothing the reader would refuse is ever produced.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::relay::schema::management {
struct ManagementRequest;
}  // namespace korvane::relay::schema::management

namespace korvane::mesh_vpn::management {

inline constexpr std::size_t kManagementRecordLimit = 65'536;
// Records above this size may only carry an artifact chunk.
inline constexpr std::size_t kManagementSmallRecordLimit = 4'096;

std::expected<VerifiedManagementRecord, ManagementTransportError> read_signed_management_record(
    std::span<const std::uint8_t> bytes);

// At least 8 bytes with "RLVM" at bytes 4 to 7; nothing else is checked.
bool has_rlvm_identifier(std::span<const std::uint8_t> bytes);

std::expected<ManagementRequestRecord, ManagementTransportError> decode_management_request(
    std::span<const std::uint8_t> body);

std::expected<ManagementRequestRecord, ManagementTransportError> read_management_request(
    const relay::schema::management::ManagementRequest& request);

std::expected<void, ManagementTransportError> validate_management_request(const ManagementRequestRecord& request);

std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_management_request(
    const ManagementRequestRecord& request);

// BLAKE3-256 of body bytes that pass decode_management_request.
std::expected<relay::crypto::Blake3Digest, ManagementTransportError> management_request_digest(
    std::span<const std::uint8_t> body);

std::expected<VerifiedManagementRecord, ManagementTransportError> write_signed_management_record(
    std::span<const std::uint8_t> body, const Bytes32& signer_identity, std::span<const std::uint8_t, 64> signature);

std::expected<VerifiedManagementRecord, ManagementTransportError> sign_management_request(
    const ManagementRequestRecord& request, const relay::crypto::IdentityKey& signer);

// The digest that was signed.
relay::crypto::Blake3Digest verified_record_digest(const VerifiedManagementRecord& record);

std::expected<relay::crypto::ParsedPublicKey, ManagementTransportError> management_identity_from_bytes(
    const Bytes32& bytes);
std::expected<relay::crypto::ParsedPublicKey, ManagementTransportError> management_identity_from_slice(
    std::span<const std::uint8_t> bytes);

}  // namespace korvane::mesh_vpn::management
