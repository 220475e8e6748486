// The item queue of a channel: first in, first out, in one ring of slots
// that grows by doubling when full and never gives its slots back, so a
// channel in steady use allocates nothing per item (a queue of linked
// blocks allocates a block every few items). Not thread-safe: the channel's
// lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::platform::runtime::detail {

template <class T>
class RingQueue {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void push_back(T value) {
        if (size_ == slots_.size()) {
            grow();
        }
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }
    T& front() { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }

    void swap(RingQueue& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) {
            // Constructed in place: an item need not be assignable.
            bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        }
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace korvane::platform::runtime::detail
