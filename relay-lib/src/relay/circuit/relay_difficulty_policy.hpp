// Which proof-of-work difficulty and work quantum each relay demands, as
// installed from the bandwidth assignments it granted. Route selection reads
// it for the first hop of a circuit and for the relays a new route may use;
// the assignment handling writes it. Safe to share between tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/pow/difficulty.hpp"

namespace korvane::relay::circuit {

struct RelayDifficulty {
    std::uint32_t work_quantum = 0;  // never 0 once installed
    pow::Difficulty difficulty;

    friend bool operator==(const RelayDifficulty&, const RelayDifficulty&) = default;
};

struct DifficultyInstallError {
    enum class Kind : std::uint8_t { InvalidDifficulty, ZeroQuantum, CapacityExhausted };
    Kind kind;
    pow::DifficultyFault fault = pow::DifficultyFault::TCostRange;
    std::string_view zero_quantum_text{};  // each installer words this refusal its own way

    std::string message() const;
};

class RelayDifficultyPolicy {
public:
    // Told of every stored policy after the table's lock is given up;
    // `changed` when the relay had none or a different one.
    using InstallListener = std::function<void(std::string_view relay, const RelayDifficulty& policy, bool changed)>;

    // With a limit, a relay not yet known is refused once the table is full.
    explicit RelayDifficultyPolicy(std::optional<std::size_t> max_relays = std::nullopt,
                                   InstallListener listener = nullptr)
        : max_relays_(max_relays), listener_(std::move(listener)) {}

    RelayDifficultyPolicy(const RelayDifficultyPolicy&) = delete;
    RelayDifficultyPolicy& operator=(const RelayDifficultyPolicy&) = delete;

    std::optional<RelayDifficulty> lookup(std::string_view relay) const;
    // True when the relay had an entry.
    bool remove(std::string_view relay);
    std::vector<std::string> relays() const;

private:
    friend std::expected<void, DifficultyInstallError> install(RelayDifficultyPolicy&, std::string_view,
                                                               const pow::Difficulty&, std::uint32_t, std::string_view);

    mutable std::shared_mutex lock_;
    std::map<std::string, RelayDifficulty, std::less<>> relays_;
    std::optional<std::size_t> max_relays_;
    const InstallListener listener_;
};

// Validates and stores a relay's difficulty and quantum, replacing any
// earlier pair; used after every adoption, baseline and release fallback.
std::expected<void, DifficultyInstallError> build_identity_difficulty_policy(RelayDifficultyPolicy& policy,
                                                                             std::string_view relay,
                                                                             const pow::Difficulty& difficulty,
                                                                             std::uint32_t work_quantum);

// The same for the relay channel's own difficulty table.
std::expected<void, DifficultyInstallError> install_assigned_difficulty(RelayDifficultyPolicy& table,
                                                                        std::string_view relay,
                                                                        const pow::Difficulty& difficulty,
                                                                        std::uint32_t work_quantum);

}  // namespace korvane::relay::circuit
