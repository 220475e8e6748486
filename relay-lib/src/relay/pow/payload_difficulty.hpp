// The sender-side difficulty of a payload: a relay's base difficulty grown by
// payload size and kept above the floor, with the answer for the first size
// asked remembered (senders mostly repeat one packet size).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "relay/pow/difficulty_scaling.hpp"

namespace korvane::relay::pow {

class PayloadDifficultyPolicy {
public:
    PayloadDifficultyPolicy(const Difficulty& base, const Difficulty& floor, WorkQuantum quantum)
        : base_(base), floor_(floor), quantum_(quantum) {}

    PayloadDifficultyPolicy(const PayloadDifficultyPolicy&) = delete;
    PayloadDifficultyPolicy& operator=(const PayloadDifficultyPolicy&) = delete;

    const Difficulty& base() const { return base_; }
    const Difficulty& floor() const { return floor_; }
    WorkQuantum quantum() const { return quantum_; }

    // The first call fixes the memo, even when several threads race for it;
    // other sizes are computed afresh each time.
    Difficulty effective_payload_difficulty(std::uint64_t payload_bytes) const;

private:
    struct Memo {
        std::uint64_t payload_bytes;
        Difficulty difficulty;
    };

    Difficulty base_;
    Difficulty floor_;
    WorkQuantum quantum_;
    mutable std::once_flag memo_once_;
    mutable std::optional<Memo> memo_;
};

}  // namespace korvane::relay::pow
