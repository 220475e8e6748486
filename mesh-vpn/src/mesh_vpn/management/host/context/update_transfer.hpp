// The update transfer a Home host keeps while an administrator sends it a
// new build: the verified manifest, the archive being received in the
// host's staging folder, the counters and deadlines, and its state; and the
// outcome of the last transfer that ended, which host information reports.
// Owned by the management host task; nothing else reads or writes it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "mesh_vpn/management/receiver/transfer_match.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::management {

// A transfer without an accepted chunk for this long ends.
inline constexpr std::chrono::seconds kTransferIdleLimit{300};
// The longest a challenge, or a committed transfer, is kept.
inline constexpr std::chrono::seconds kChallengeLimit{600};

// Where an update stands, as UpdateAck and HostInfo carry it. 5, 6 and 7
// are the updater's own later phases as its status reports them; 2 is
// never produced.
enum class UpdateState : std::uint8_t {
    None = 0,
    Receiving = 1,
    Staged = 3,
    ApplyRequested = 4,
    Failed = 8,
    Aborted = 9,
};

// How the last transfer ended.
struct TerminalOutcome {
    UpdateState state = UpdateState::None;
    Bytes32 transfer_id{};
    std::optional<ManagementRejection> rejection = std::nullopt;
    friend bool operator==(const TerminalOutcome&, const TerminalOutcome&) = default;
};

struct UpdateTransfer {
    // The signed manifest as received (whole record, body, signer) and its
    // decoded fields.
    VerifiedManagementRecord manifest_record;
    ArtifactManifestRecord manifest;
    // What the follow-up check compares: transfer id, administrator,
    // manifest body bytes and both deadlines.
    UpdateTransferRecord record;
    // The staging folder and the open "update.gz" in it.
    std::filesystem::path update_dir;
    platform::io::OwnedFd archive;
    std::uint64_t received_bytes = 0;
    std::uint32_t next_sequence = 0;
    // Set once the candidate is unpacked and passed its self-test.
    bool verified = false;
    UpdateState state = UpdateState::Receiving;
};

// BLAKE3 of the manifest record's body bytes.
Bytes32 manifest_digest(const UpdateTransfer& transfer);

// The acknowledgement of the transfer as it stands.
UpdateAckRecord update_ack(const UpdateTransfer& transfer);

// The earlier of the idle and the challenge deadline.
platform::runtime::Instant transfer_deadline(const UpdateTransfer& transfer);

}  // namespace korvane::mesh_vpn::management
