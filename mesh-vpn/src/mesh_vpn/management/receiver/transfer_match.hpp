// Whether a follow-up request of an update (resume, chunk, commit, abort)
// belongs to the transfer in progress: same administrator, same transfer,
// same manifest, and both of its deadlines still ahead.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::management {

// The update in progress, as the management host keeps it.
struct UpdateTransferRecord {
    Bytes32 transfer_id{};
    Bytes32 administrator{};  // transport identity of the administrator who began it
    std::vector<std::uint8_t> manifest_bytes;
    platform::runtime::Instant idle_deadline{};
    platform::runtime::Instant challenge_deadline{};
};

// Restarted without a transfer, then UnauthorizedTransport, TransferUnknown,
// ManifestConflict (BLAKE3 of the manifest bytes) and ChallengeExpired
// unless `now` is before both deadlines.
std::expected<std::reference_wrapper<UpdateTransferRecord>, ManagementRejection> management_request_matches_record(
    UpdateTransferRecord* transfer, const Bytes32& transport_identity, const Bytes32& transfer_id,
    const Bytes32& manifest_digest, platform::runtime::Instant now);

}  // namespace korvane::mesh_vpn::management
