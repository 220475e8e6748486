// A first-in first-out queue in one growing ring of slots: once it has held
// its largest number of items it allocates nothing more (std::deque frees
// and makes blocks as it moves along). A popped item is destroyed at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::quic {

template <class T>
class RingQueue {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return slots_.size(); }
    T& front() { return *slots_[head_]; }
    const T& front() const { return *slots_[head_]; }
    // The item `i` places behind the front.
    T& operator[](std::size_t i) { return *slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return *slots_[(head_ + i) & (slots_.size() - 1)]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == slots_.size()) {
            grow();
        }
        std::optional<T>& slot = slots_[(head_ + size_) & (slots_.size() - 1)];
        slot.emplace(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void push_back(const T& item) { emplace_back(item); }

    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }

    void clear() {
        while (!empty()) {
            pop_front();
        }
    }
    // Empties the queue and gives its slots back.
    void release() {
        slots_ = {};
        head_ = 0;
        size_ = 0;
    }

private:
    // Doubles the ring (a power of two), the oldest item first.
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) {
            bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        }
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace korvane::quic
