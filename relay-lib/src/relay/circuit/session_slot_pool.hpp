// The session slot numbers of the circuit pool: every stored circuit holds
// one, a removed circuit gives its number back, and the smallest free number
// is always handed out first, so numbers never exceed the largest ever given.
// A fresh number is only handed out below the pool's capacity; a freed one is
// reused whatever the capacity is now.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

namespace korvane::relay::circuit {

class SessionSlotPool {
public:
    // Whether `take` with the same capacity would give a slot.
    bool available(std::uint64_t capacity) const;
    std::optional<std::uint32_t> take(std::uint64_t capacity);
    void give_back(std::uint32_t slot);

private:
    bool fresh_allowed_locked(std::uint64_t capacity) const;

    mutable std::mutex lock_;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_;
    std::uint32_t next_ = 0;
};

}  // namespace korvane::relay::circuit
