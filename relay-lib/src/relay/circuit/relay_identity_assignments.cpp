#include "relay/circuit/relay_identity_assignments.hpp"

#include "platform/logging/logger.hpp"
#include "relay/api/bandwidth_admission.hpp"

namespace korvane::relay::circuit {

namespace {

using Error = AssignmentAdoptionError;

constexpr pow::Difficulty baseline_difficulty{.express = true};

std::unexpected<Error> unavailable(std::string text) {
    return std::unexpected(Error{Error::Unavailable{std::move(text)}});
}

std::unexpected<Error> stale(std::uint64_t received, std::uint64_t adopted) {
    return std::unexpected(Error{Error::Stale{received, adopted}});
}

std::string capacity_text() {
    return "per-identity difficulty capacity for this relay is exhausted";
}

}  // namespace

std::shared_ptr<RelayIdentityAssignments::RelaySet> RelayIdentityAssignments::find_set(std::string_view relay) const {
    const std::lock_guard guard(map_lock_);
    const auto found = relays_.find(relay);
    return found == relays_.end() ? nullptr : found->second;
}

std::pair<std::shared_ptr<RelayIdentityAssignments::RelaySet>, std::unique_lock<std::mutex>>
RelayIdentityAssignments::lock_set(std::string_view relay, bool create) {
    while (true) {
        std::shared_ptr<RelaySet> set;
        {
            const std::lock_guard guard(map_lock_);
            auto& slot = relays_[std::string(relay)];
            if (!slot && create) {
                slot = std::make_shared<RelaySet>();
            }
            set = slot;
            if (!slot) {
                relays_.erase(std::string(relay));
            }
        }
        if (!set) {
            return {std::shared_ptr<RelaySet>{}, std::unique_lock<std::mutex>{}};
        }
        std::unique_lock set_guard(set->lock);
        // A set emptied and dropped meanwhile is not the relay's any more.
        if (!set->retired) {
            return {std::move(set), std::move(set_guard)};
        }
    }
}

void RelayIdentityAssignments::retire_if_empty(std::string_view relay, RelaySet& set) {
    if (!set.entries.empty()) {
        return;
    }
    set.retired = true;
    const std::lock_guard guard(map_lock_);
    const auto found = relays_.find(relay);
    if (found != relays_.end() && found->second.get() == &set) {
        relays_.erase(found);
    }
}

std::expected<void, AssignmentAdoptionError> RelayIdentityAssignments::store_and_install(
    std::string_view relay, RelaySet& set, const crypto::PublicKeyBytes& local_identity,
    const std::optional<AssignmentEntry>& previous, const AssignmentEntry& adopted) {
    set.entries.insert_or_assign(local_identity, adopted);
    auto installed = build_identity_difficulty_policy(policy_, relay, adopted.difficulty, adopted.work_quantum);
    if (installed) {
        return {};
    }
    // Nothing was installed, so nothing may look adopted.
    if (previous) {
        set.entries.insert_or_assign(local_identity, *previous);
    } else {
        set.entries.erase(local_identity);
        retire_if_empty(relay, set);
    }
    return unavailable(installed.error().message());
}

std::expected<AdoptionOutcome, AssignmentAdoptionError> RelayIdentityAssignments::check_assignment_generation(
    std::string_view relay, const crypto::PublicKeyBytes& local_identity, std::uint64_t connection_sequence,
    const api::BandwidthAssignmentRecord& assignment) {
    const std::uint64_t generation = assignment.generation;
    // Assignments of a superseded connection are ignored before anything
    // else, so a stale connection can neither refuse nor revoke a policy.
    if (const auto current = entry(relay, local_identity)) {
        if (current->connection_sequence > connection_sequence) {
            return AdoptionOutcome::IgnoredSuperseded;
        }
        if (current->connection_sequence == connection_sequence && current->adopted_generation > generation) {
            return stale(generation, current->adopted_generation);
        }
    }
    if (auto admitted = evaluate_identity_policy(assignment); !admitted) {
        release_identity_assignment(relay, local_identity, connection_sequence);
        return std::unexpected(Error{Error::OutOfBounds{admitted.error()}});
    }

    auto [set, guard] = lock_set(relay, true);
    auto& entries = set->entries;
    const auto found = entries.find(local_identity);
    if (found != entries.end()) {
        if (found->second.connection_sequence > connection_sequence) {
            return AdoptionOutcome::IgnoredSuperseded;
        }
        if (found->second.connection_sequence == connection_sequence && found->second.adopted_generation > generation) {
            return stale(generation, found->second.adopted_generation);
        }
    } else if (entries.size() >= max_identities_per_relay) {
        return unavailable(capacity_text());
    }

    const std::optional<AssignmentEntry> previous =
        found == entries.end() ? std::nullopt : std::optional(found->second);
    const AssignmentEntry adopted{connection_sequence, generation, assignment.work_quantum_bytes,
                                  assignment.difficulty};
    const bool changed =
        !previous || previous->difficulty != adopted.difficulty || previous->work_quantum != adopted.work_quantum;
    if (auto stored = store_and_install(relay, *set, local_identity, previous, adopted); !stored) {
        return std::unexpected(stored.error());
    }
    if (changed) {
        count_change();
    }
    return AdoptionOutcome::Adopted;
}

std::expected<void, AssignmentAdoptionError> RelayIdentityAssignments::register_assignment_baseline(
    std::string_view relay, const crypto::PublicKeyBytes& local_identity, std::uint64_t connection_sequence) {
    auto [set, guard] = lock_set(relay, true);
    auto& entries = set->entries;
    const auto found = entries.find(local_identity);
    if (found != entries.end()) {
        if (found->second.connection_sequence > connection_sequence) {
            return std::unexpected(Error{Error::Superseded{}});
        }
        if (found->second.connection_sequence == connection_sequence && found->second.adopted_generation != 0) {
            return stale(0, found->second.adopted_generation);
        }
    } else if (entries.size() >= max_identities_per_relay) {
        retire_if_empty(relay, *set);
        return unavailable(capacity_text());
    }
    const std::optional<AssignmentEntry> previous =
        found == entries.end() ? std::nullopt : std::optional(found->second);
    return store_and_install(relay, *set, local_identity, previous,
                             AssignmentEntry{connection_sequence, 0, baseline_work_quantum, baseline_difficulty});
}

void RelayIdentityAssignments::release_identity_assignment(std::string_view relay,
                                                           const crypto::PublicKeyBytes& local_identity,
                                                           std::uint64_t connection_sequence) {
    auto [set, guard] = lock_set(relay, false);
    if (set) {
        release_locked(relay, *set, local_identity, connection_sequence);
    }
}

void RelayIdentityAssignments::release_locked(std::string_view relay, RelaySet& set,
                                              const crypto::PublicKeyBytes& local_identity,
                                              std::uint64_t connection_sequence) {
    const auto found = set.entries.find(local_identity);
    if (found == set.entries.end() || found->second.connection_sequence != connection_sequence) {
        return;
    }
    set.entries.erase(found);
    count_change();
    if (set.entries.empty()) {
        retire_if_empty(relay, set);
        if (policy_.remove(relay)) {
            count_change();
        }
        return;
    }
    // Another identity's requirement keeps the relay's difficulty in place.
    const AssignmentEntry& fallback = set.entries.begin()->second;
    if (auto installed = build_identity_difficulty_policy(policy_, relay, fallback.difficulty, fallback.work_quantum);
        !installed) {
        KLOG_WARN("pirvola::circuit", "remaining identity policy could not refresh the relay fallback",
                  platform::logging::field("error", installed.error().message()));
    }
}

std::optional<AssignmentEntry> RelayIdentityAssignments::entry(std::string_view relay,
                                                               const crypto::PublicKeyBytes& local_identity) const {
    const auto set = find_set(relay);
    if (!set) {
        return std::nullopt;
    }
    const std::lock_guard guard(set->lock);
    const auto found = set->entries.find(local_identity);
    return found == set->entries.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace korvane::relay::circuit
