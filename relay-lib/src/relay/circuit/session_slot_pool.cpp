#include "relay/circuit/session_slot_pool.hpp"

#include <limits>

namespace korvane::relay::circuit {

bool SessionSlotPool::fresh_allowed_locked(std::uint64_t capacity) const {
    return next_ < capacity && next_ < std::numeric_limits<std::uint32_t>::max();
}

bool SessionSlotPool::available(std::uint64_t capacity) const {
    std::lock_guard guard(lock_);
    return !free_.empty() || fresh_allowed_locked(capacity);
}

std::optional<std::uint32_t> SessionSlotPool::take(std::uint64_t capacity) {
    std::lock_guard guard(lock_);
    if (!free_.empty()) {
        const std::uint32_t slot = free_.top();
        free_.pop();
        return slot;
    }
    if (!fresh_allowed_locked(capacity)) return std::nullopt;
    return next_++;
}

void SessionSlotPool::give_back(std::uint32_t slot) {
    std::lock_guard guard(lock_);
    free_.push(slot);
}

}  // namespace korvane::relay::circuit
