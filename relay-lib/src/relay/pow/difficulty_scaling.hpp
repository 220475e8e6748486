// Turning an amount of work into a difficulty: fitting Argon2 parameters to a
// target work, growing a relay's difficulty with the size of a payload, and
// the largest difficulty a relay may ever assign. Used by route selection,
// the send paths and the per-relay difficulty checks.
#pragma once

#include <cstdint>
#include <optional>

#include "relay/pow/difficulty.hpp"

namespace korvane::relay::pow {

// Bytes of payload that one step of the work multiplier buys. Never zero:
// scaling divides by it, so a zero quantum is refused where it is made.
class WorkQuantum {
public:
    static constexpr std::optional<WorkQuantum> from_bytes(std::uint32_t bytes) {
        if (bytes == 0) {
            return std::nullopt;
        }
        return WorkQuantum(bytes);
    }

    constexpr std::uint32_t bytes() const { return bytes_; }

    friend bool operator==(WorkQuantum, WorkQuantum) = default;

private:
    constexpr explicit WorkQuantum(std::uint32_t bytes) : bytes_(bytes) {}
    std::uint32_t bytes_;
};

// The difficulty whose work is closest to the template's work times
// `multiplier` (taken as at least 1). An express template keeps express mode
// and only moves n_bits; a normal template searches t_cost, m_cost, p_cost and
// n_bits for the closest work near the square-root balance of time and memory.
Difficulty fit_difficulty(const Difficulty& tmpl, double multiplier);

// The difficulty a relay demands for `payload_bytes` of payload: the base's
// work times ceil(payload / quantum), never below a same-mode floor.
Difficulty scale_difficulty(const Difficulty& floor, const Difficulty& base, WorkQuantum quantum,
                            std::uint64_t payload_bytes);

// The largest admissible difficulty: 10^12 times the least normal-mode work,
// fitted once per process.
const Difficulty& max_policy_difficulty();

}  // namespace korvane::relay::pow
