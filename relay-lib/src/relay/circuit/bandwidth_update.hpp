// Installing a relay's bandwidth assignment on one relay channel of the
// client: from the channel handshake answer, or from a later bandwidth
// update envelope (command 20), which is checked for origin, target, proof
// of work and timestamp first. An accepted assignment records the relay's
// difficulty and hands the rates to the channel's pacers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "relay/api/bandwidth_assignment.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "relay/circuit/relay_identity_assignments.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::circuit {

// A rate limit for one direction: bytes per second and the work quantum.
struct PacerPolicy {
    std::uint64_t bytes_per_second;
    std::uint32_t work_quantum_bytes;
    friend bool operator==(const PacerPolicy&, const PacerPolicy&) = default;
};

// The upload or download pacer of a relay channel; nothing lifts its limit.
class BandwidthPacer {
public:
    virtual ~BandwidthPacer() = default;
    virtual void apply_bandwidth_policy(std::uint64_t budget_id, const std::optional<PacerPolicy>& policy) = 0;
};

struct BandwidthUpdateError {
    enum class Kind : std::uint8_t {
        RelayIdentityLockPoisoned,  // kept for its text; locks here cannot be poisoned
        RelayIdentityUnavailable,
        AssignmentLockPoisoned,  // kept for its text; locks here cannot be poisoned
        BlockIdentityOrRoute,
        UpdateOriginOrTarget,
        UpdateProofIdentityOrTimestamp,
        Adoption,    // `text`: the adoption refusal
        Install,     // `text`: the difficulty table's refusal
        Envelope,    // `text`: the signed-envelope check's refusal
        Block,       // `text`: the block reader's refusal
        PowPolicy,   // `text`: the proof-of-work policy's refusal
        Assignment,  // `text`: the assignment reader's refusal
    };
    Kind kind;
    std::string text{};

    std::string message() const;
};

// The relay's identity text on one relay connection, empty until its channel
// handshake answer verified; shared by every channel of the connection.
struct RelayIdentityCell {
    mutable std::shared_mutex lock;
    std::optional<std::string> identity;
};

// A copy of the relay's identity, when it is known.
std::optional<std::string> read_relay_identity(const RelayIdentityCell& cell);

// The bandwidth side of one relay channel of the client.
struct RelayChannelBandwidth {
    RelayChannelBandwidth(crypto::PublicKeyBytes local_key, std::string local_text, std::uint64_t epoch,
                          std::uint64_t budget_id, RelayDifficultyPolicy& difficulty_table,
                          RelayIdentityAssignments& assignments, BandwidthPacer& upload, BandwidthPacer& download,
                          std::expected<pow::DifficultyPolicy, pow::PowPolicyError> pow_policy)
        : local_key(local_key),
          local_text(std::move(local_text)),
          epoch(epoch),
          budget_id(budget_id),
          difficulty_table(difficulty_table),
          assignments(assignments),
          upload(upload),
          download(download),
          pow_policy(std::move(pow_policy)) {}

    // The connection's cell; the channel's creator may hand it the shared one.
    std::shared_ptr<RelayIdentityCell> relay_identity = std::make_shared<RelayIdentityCell>();

    const crypto::PublicKeyBytes local_key;
    const std::string local_text;
    const std::uint64_t epoch;
    const std::uint64_t budget_id;
    RelayDifficultyPolicy& difficulty_table;
    RelayIdentityAssignments& assignments;
    BandwidthPacer& upload;
    BandwidthPacer& download;
    const std::expected<pow::DifficultyPolicy, pow::PowPolicyError> pow_policy;

    mutable std::mutex state_lock;
    std::optional<api::BandwidthAssignmentRecord> installed;  // guarded by state_lock
};

std::expected<void, BandwidthUpdateError> apply_relay_bandwidth_assignment(RelayChannelBandwidth& channel,
                                                                           const api::BandwidthAssignmentRecord& record,
                                                                           const wire::Block& carrier);

// The relay answered without an assignment: whatever this channel had
// adopted is released, the identity falls back to the relay's baseline
// difficulty, and this channel's policies leave both pacers.
std::expected<void, BandwidthUpdateError> clear_relay_bandwidth_assignment(RelayChannelBandwidth& channel);

std::expected<void, BandwidthUpdateError> apply_relay_bandwidth_update(RelayChannelBandwidth& channel,
                                                                       std::span<const std::uint8_t> envelope_bytes);

}  // namespace korvane::relay::circuit
