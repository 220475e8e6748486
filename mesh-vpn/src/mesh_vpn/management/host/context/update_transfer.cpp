#include "mesh_vpn/management/host/context/update_transfer.hpp"

#include <algorithm>

#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::mesh_vpn::management {

Bytes32 manifest_digest(const UpdateTransfer& transfer) {
    const auto digest = relay::crypto::blake3_hash(transfer.record.manifest_bytes);
    Bytes32 out;
    std::ranges::copy(digest, out.begin());
    return out;
}

UpdateAckRecord update_ack(const UpdateTransfer& transfer) {
    return UpdateAckRecord{.transfer_id = transfer.record.transfer_id,
                           .manifest_digest = manifest_digest(transfer),
                           .next_sequence = transfer.next_sequence,
                           .received_bytes = transfer.received_bytes,
                           .state = static_cast<std::uint8_t>(transfer.state),
                           .rejection = std::nullopt};
}

platform::runtime::Instant transfer_deadline(const UpdateTransfer& transfer) {
    return std::min(transfer.record.idle_deadline, transfer.record.challenge_deadline);
}

}  // namespace korvane::mesh_vpn::management
