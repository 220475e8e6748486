/*
 * Answers from a memo written once, or scales again for any other size.
 */
#include "relay/pow/payload_difficulty.hpp"

namespace korvane::relay::pow {

Difficulty PayloadDifficultyPolicy::effective_payload_difficulty(std::uint64_t payload_bytes) const {
    // Threads that lose the race block here until memo_ is written, so the unlocked read below
    // sees it complete.
    std::call_once(memo_once_, [&] {
        memo_ = Memo{payload_bytes, scale_difficulty(floor_, base_, quantum_, payload_bytes)};
    });
    if (memo_->payload_bytes == payload_bytes) {
        return memo_->difficulty;
    }
    return scale_difficulty(floor_, base_, quantum_, payload_bytes);
}

}  // namespace korvane::relay::pow
