#include "relay/circuit/relay_difficulty_policy.hpp"

#include <mutex>

namespace korvane::relay::circuit {

std::string DifficultyInstallError::message() const {
    switch (kind) {
        case Kind::InvalidDifficulty: return std::string(pow::to_string(fault));
        case Kind::ZeroQuantum: return std::string(zero_quantum_text);
        case Kind::CapacityExhausted: return "relay difficulty policy capacity is exhausted";
    }
    return {};
}

std::optional<RelayDifficulty> RelayDifficultyPolicy::lookup(std::string_view relay) const {
    const std::shared_lock guard(lock_);
    const auto found = relays_.find(relay);
    if (found == relays_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool RelayDifficultyPolicy::remove(std::string_view relay) {
    const std::unique_lock guard(lock_);
    const auto found = relays_.find(relay);
    if (found == relays_.end()) {
        return false;
    }
    relays_.erase(found);
    return true;
}

std::vector<std::string> RelayDifficultyPolicy::relays() const {
    const std::shared_lock guard(lock_);
    std::vector<std::string> out;
    out.reserve(relays_.size());
    for (const auto& [relay, entry] : relays_) {
        out.push_back(relay);
    }
    return out;
}

std::expected<void, DifficultyInstallError> install(RelayDifficultyPolicy& policy, std::string_view relay,
                                                    const pow::Difficulty& difficulty, std::uint32_t work_quantum,
                                                    std::string_view zero_quantum_text) {
    using Kind = DifficultyInstallError::Kind;
    if (auto valid = pow::validate_difficulty(difficulty); !valid) {
        return std::unexpected(DifficultyInstallError{.kind = Kind::InvalidDifficulty, .fault = valid.error()});
    }
    if (work_quantum == 0) {
        return std::unexpected(
            DifficultyInstallError{.kind = Kind::ZeroQuantum, .zero_quantum_text = zero_quantum_text});
    }
    const RelayDifficulty stored{work_quantum, difficulty};
    bool changed = true;
    {
        const std::unique_lock guard(policy.lock_);
        const auto found = policy.relays_.find(relay);
        if (found != policy.relays_.end()) {
            changed = found->second != stored;
            found->second = stored;
        } else if (policy.max_relays_ && policy.relays_.size() >= *policy.max_relays_) {
            return std::unexpected(DifficultyInstallError{.kind = Kind::CapacityExhausted});
        } else {
            policy.relays_.emplace(std::string(relay), stored);
        }
    }
    if (policy.listener_) policy.listener_(relay, stored, changed);
    return {};
}

std::expected<void, DifficultyInstallError> build_identity_difficulty_policy(RelayDifficultyPolicy& policy,
                                                                             std::string_view relay,
                                                                             const pow::Difficulty& difficulty,
                                                                             std::uint32_t work_quantum) {
    return install(policy, relay, difficulty, work_quantum, "relay difficulty work quantum must be greater than zero");
}

std::expected<void, DifficultyInstallError> install_assigned_difficulty(RelayDifficultyPolicy& table,
                                                                        std::string_view relay,
                                                                        const pow::Difficulty& difficulty,
                                                                        std::uint32_t work_quantum) {
    return install(table, relay, difficulty, work_quantum, "relay work quantum must be greater than zero");
}

}  // namespace korvane::relay::circuit
