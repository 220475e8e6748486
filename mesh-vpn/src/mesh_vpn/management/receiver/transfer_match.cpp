/*
 * Tests a follow-up request against the stored transfer and returns the first mismatch, so a
 * foreign administrator is refused before the transfer id or manifest is compared. On success the
 * caller gets a reference to its own record, not a copy.
 */
#include "mesh_vpn/management/receiver/transfer_match.hpp"

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::management {

std::expected<std::reference_wrapper<UpdateTransferRecord>, ManagementRejection> management_request_matches_record(
    UpdateTransferRecord* transfer, const Bytes32& transport_identity, const Bytes32& transfer_id,
    const Bytes32& manifest_digest, platform::runtime::Instant now) {
    using enum ManagementRejection;
    if (transfer == nullptr) return std::unexpected(Restarted);
    if (transfer->administrator != transport_identity) return std::unexpected(UnauthorizedTransport);
    if (transfer->transfer_id != transfer_id) return std::unexpected(TransferUnknown);
    const auto digest = relay::crypto::blake3_hash(transfer->manifest_bytes);
    if (!relay::crypto::constant_time_equal(digest, manifest_digest)) return std::unexpected(ManifestConflict);
    // Strictly before: a request arriving exactly at a deadline is already expired.
    if (!(now < transfer->challenge_deadline && now < transfer->idle_deadline))
        return std::unexpected(ChallengeExpired);
    return std::ref(*transfer);
}

}  // namespace korvane::mesh_vpn::management
