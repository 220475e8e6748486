// A table of slots whose numbers stay stable while they are in use and are
// handed out again once freed (the most recently freed first). The endpoint
// keeps its connections and pending connection attempts in such tables; a
// slot number names an entry only while the entry lives.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

template <typename T>
class SlotTable {
public:
    // The number the next `insert` will use.
    std::size_t vacant_slot() const { return free_.empty() ? slots_.size() : free_.back(); }

    std::size_t insert(T value) {
        const std::size_t slot = vacant_slot();
        if (free_.empty()) {
            slots_.emplace_back(std::move(value));
        } else {
            free_.pop_back();
            slots_[slot].emplace(std::move(value));
        }
        ++used_;
        return slot;
    }

    bool contains(std::size_t slot) const { return slot < slots_.size() && slots_[slot].has_value(); }
    T* get(std::size_t slot) { return contains(slot) ? &*slots_[slot] : nullptr; }
    const T* get(std::size_t slot) const { return contains(slot) ? &*slots_[slot] : nullptr; }

    // Frees a slot in use and returns what it held; a free slot is an
    // internal fault.
    T remove(std::size_t slot) {
        if (!contains(slot)) {
            invariant_failed("removed a slot that is not in use");
        }
        T value = std::move(*slots_[slot]);
        slots_[slot].reset();
        free_.push_back(slot);
        --used_;
        return value;
    }

    std::size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }

private:
    std::vector<std::optional<T>> slots_;
    std::vector<std::size_t> free_;
    std::size_t used_ = 0;
};

}  // namespace korvane::quic
