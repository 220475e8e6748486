// Update hand-off records ("RLQX"): the small files this program and the
// external privileged updater exchange in the hand-off directory (challenge
// and apply requests, signed host health receipts, the updater's journal and
// status, a staged candidate's self-test probe). The encoder reads its own
// output back, so nothing the reader would refuse is ever written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::management {

inline constexpr std::size_t kUpdateHandoffLimit = 4'096;

using Signature64 = std::array<std::uint8_t, 64>;

// The kinds, in union tag order (tag = index + 1). State values and
// rejection codes are range-checked only; their meanings belong to the
// updater and the update flow.
namespace lifecycle {
struct RootJournal {
    std::uint64_t generation = 0;
    std::uint8_t state = 1;  // 1 to 6
    Bytes32 manifest_digest{};
    Bytes32 previous_executable_blake3{};
    Bytes32 desired_executable_blake3{};
    Bytes32 transfer_id{};
    Bytes32 health_nonce{};
    ReleaseVersion previous_version = {};
    ReleaseVersion desired_version = {};
    ReleaseVersion installed_version_floor = {};
    bool rollback_attempted = false;
    friend bool operator==(const RootJournal&, const RootJournal&) = default;
};
struct RootStatus {
    std::uint64_t generation = 0;
    std::uint8_t state = 0;  // 0 to 6; state 3 carries transfer_id and health_nonce
    std::optional<Bytes32> challenge = std::nullopt;
    std::uint32_t challenge_remaining_seconds = 0;
    std::optional<Bytes32> transfer_id = std::nullopt;
    std::optional<Bytes32> health_nonce = std::nullopt;
    std::optional<std::uint8_t> rejection = std::nullopt;  // code 0 to 32
    friend bool operator==(const RootStatus&, const RootStatus&) = default;
};
struct ApplyRequest {
    std::vector<std::uint8_t> signed_manifest = {};  // a SignedManifest RLVM record
    friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};
struct SignedHostHealthReceipt {
    std::vector<std::uint8_t> body = {};  // a HostHealthReceiptBody buffer
    Bytes32 transfer_id{};
    Bytes32 host_identity{};  // also the signer
    Bytes32 health_nonce{};
    Bytes32 executable_blake3{};
    ReleaseVersion release_version = {};
    Signature64 signature{};
    friend bool operator==(const SignedHostHealthReceipt&, const SignedHostHealthReceipt&) = default;
};
struct ExecutableProbe {
    ReleaseVersion release_version = {};
    std::uint16_t management_version = 1;
    std::uint8_t platform = 1;  // 1 or 2
    friend bool operator==(const ExecutableProbe&, const ExecutableProbe&) = default;
};
struct ChallengeRequest {
    friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};
}  // namespace lifecycle

using LifecycleRecord =
    std::variant<lifecycle::RootJournal, lifecycle::RootStatus, lifecycle::ApplyRequest,
                 lifecycle::SignedHostHealthReceipt, lifecycle::ExecutableProbe, lifecycle::ChallengeRequest>;

struct HostHealthReceiptBodyRecord {
    Bytes32 transfer_id{};
    Bytes32 host_identity{};
    Bytes32 health_nonce{};
    Bytes32 executable_blake3{};
    ReleaseVersion release_version = {};
    friend bool operator==(const HostHealthReceiptBodyRecord&, const HostHealthReceiptBodyRecord&) = default;
};

std::expected<LifecycleRecord, ManagementTransportError> read_update_handoff(std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, ManagementTransportError> encode_update_handoff(const LifecycleRecord& record);

std::expected<HostHealthReceiptBodyRecord, ManagementTransportError> decode_host_health_receipt_body(
    std::span<const std::uint8_t> body);

std::expected<LifecycleRecord, ManagementTransportError> sign_host_health_receipt(
    const Bytes32& transfer_id, const Bytes32& host_identity, const Bytes32& health_nonce,
    const Bytes32& executable_blake3, const ReleaseVersion& release_version,
    const relay::crypto::IdentityKey& host_key);

// At least 8 bytes with "RLHP" at bytes 4 to 7; nothing else is checked.
bool has_rlhp_identifier(std::span<const std::uint8_t> bytes);

}  // namespace korvane::mesh_vpn::management
