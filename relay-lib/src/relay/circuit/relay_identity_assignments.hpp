// Per relay, the bandwidth assignment adopted for each local identity run
// through it: refuses stale generations, ignores assignments from a relay
// connection that a newer one superseded, checks each against the identity
// policy, and installs the relay's difficulty for the send paths; when an
// identity's assignment is released, the relay falls back to another
// identity's. Shared by the relay client's tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/hashing/siphash.hpp"
#include "relay/api/bandwidth_assignment.hpp"
#include "relay/circuit/assignment_adoption_error.hpp"
#include "relay/circuit/relay_difficulty_policy.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::relay::circuit {

inline constexpr std::size_t max_identities_per_relay = 64;
inline constexpr std::uint32_t baseline_work_quantum = 0xFFFF'FFFF;

struct AssignmentEntry {
    std::uint64_t connection_sequence = 0;
    std::uint64_t adopted_generation = 0;  // 0 for the baseline
    std::uint32_t work_quantum = 0;
    pow::Difficulty difficulty;

    friend bool operator==(const AssignmentEntry&, const AssignmentEntry&) = default;
};

enum class AdoptionOutcome : std::uint8_t {
    Adopted,
    // A newer connection already delivered this identity's assignment.
    IgnoredSuperseded,
};

class RelayIdentityAssignments {
public:
    // `policy` receives each relay's installed difficulty; it outlives this.
    explicit RelayIdentityAssignments(RelayDifficultyPolicy& policy) : policy_(policy), changes_(own_changes_) {}
    // Counts its changes on `changes` (the circuit manager's quality
    // generation) instead of a counter of its own.
    RelayIdentityAssignments(RelayDifficultyPolicy& policy, std::atomic<std::uint64_t>& changes)
        : policy_(policy), changes_(changes) {}

    RelayIdentityAssignments(const RelayIdentityAssignments&) = delete;
    RelayIdentityAssignments& operator=(const RelayIdentityAssignments&) = delete;

    std::expected<AdoptionOutcome, AssignmentAdoptionError> check_assignment_generation(
        std::string_view relay, const crypto::PublicKeyBytes& local_identity, std::uint64_t connection_sequence,
        const api::BandwidthAssignmentRecord& assignment);

    // For a relay connection set up before any assignment arrived.
    std::expected<void, AssignmentAdoptionError> register_assignment_baseline(
        std::string_view relay, const crypto::PublicKeyBytes& local_identity, std::uint64_t connection_sequence);

    // Removes the identity's entry if it still belongs to that connection.
    void release_identity_assignment(std::string_view relay, const crypto::PublicKeyBytes& local_identity,
                                     std::uint64_t connection_sequence);

    std::optional<AssignmentEntry> entry(std::string_view relay, const crypto::PublicKeyBytes& local_identity) const;

    // Grows whenever what a relay requires changes, and at every release
    // (and with whatever else advances a shared counter).
    std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

private:
    struct RelaySet {
        std::mutex lock;
        std::map<crypto::PublicKeyBytes, AssignmentEntry> entries;
        bool retired = false;  // emptied and dropped from the map
    };

    // The relay's set, locked; nothing when it is absent and `create` is false.
    std::pair<std::shared_ptr<RelaySet>, std::unique_lock<std::mutex>> lock_set(std::string_view relay, bool create);
    std::shared_ptr<RelaySet> find_set(std::string_view relay) const;
    void retire_if_empty(std::string_view relay, RelaySet& set);
    void release_locked(std::string_view relay, RelaySet& set, const crypto::PublicKeyBytes& local_identity,
                        std::uint64_t connection_sequence);
    // Stores `adopted` and installs its difficulty; on failure restores the
    // previous entry (or none) so nothing looks adopted that was not installed.
    std::expected<void, AssignmentAdoptionError> store_and_install(std::string_view relay, RelaySet& set,
                                                                   const crypto::PublicKeyBytes& local_identity,
                                                                   const std::optional<AssignmentEntry>& previous,
                                                                   const AssignmentEntry& adopted);
    void count_change() { changes_.fetch_add(1, std::memory_order_acq_rel); }

    RelayDifficultyPolicy& policy_;
    mutable std::mutex map_lock_;
    // Searched by the relay's text as it comes, without a copy.
    std::unordered_map<std::string, std::shared_ptr<RelaySet>, platform::hashing::KeyedHash, std::equal_to<>> relays_;
    std::atomic<std::uint64_t> own_changes_{0};
    std::atomic<std::uint64_t>& changes_;
};

}  // namespace korvane::relay::circuit
