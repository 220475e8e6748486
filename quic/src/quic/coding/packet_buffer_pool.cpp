#include "quic/coding/packet_buffer_pool.hpp"

#include <algorithm>
#include <atomic>

namespace korvane::quic {

namespace {

// Buffers are released roughly in the order they were filled, so a few
// looks from where the last one was taken find a free one when any is.
constexpr std::size_t kLooks = 8;
// Room for a full-sized datagram, so that a reused buffer never grows.
constexpr std::size_t kBufferBytes = 1500;

// Called once `buffer.use_count()` is 1: orders the writes that follow after
// the reads of the last other holder, possibly on another thread.
// `use_count` reads the count relaxed, and the acquire fence after it pairs
// with the release in that holder's decrement. ThreadSanitizer does not model
// fences, so under it a copy of the pointer stands in: the copy's
// read-modify-write of the count acquires from the same decrement.
void acquire_from_last_holder(const std::shared_ptr<std::vector<std::uint8_t>>& buffer) {
#if defined(__SANITIZE_THREAD__)
    [[maybe_unused]] const auto copy = buffer;
#else
    (void)buffer;
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace

std::shared_ptr<std::vector<std::uint8_t>>* PacketBufferPool::free_buffer(std::size_t size) {
    const std::size_t looks = std::min(kLooks, buffers_.size());
    for (std::size_t i = 0; i < looks; ++i) {
        auto& buffer = buffers_[next_];
        next_ = next_ + 1 == buffers_.size() ? 0 : next_ + 1;
        if (buffer.use_count() == 1) {
            acquire_from_last_holder(buffer);
            return &buffer;
        }
    }
    if (buffers_.size() < capacity_) {
        auto& buffer = buffers_.emplace_back(std::make_shared<std::vector<std::uint8_t>>());
        buffer->reserve(size);
        return &buffer;
    }
    return nullptr;
}

PacketBytes PacketBufferPool::copy_in(std::span<const std::uint8_t> datagram) {
    auto* buffer = free_buffer(kBufferBytes);
    if (buffer == nullptr) {
        return PacketBytes(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    }
    (*buffer)->assign(datagram.begin(), datagram.end());
    return PacketBytes(*buffer);
}

std::shared_ptr<std::vector<std::uint8_t>> PacketBufferPool::take_free(std::size_t size) {
    // Mostly the next buffer in turn is free again, already of this size.
    if (!buffers_.empty()) {
        auto& next = buffers_[next_];
        if (next.use_count() == 1 && next->size() == size) {
            next_ = next_ + 1 == buffers_.size() ? 0 : next_ + 1;
            acquire_from_last_holder(next);
            return next;
        }
    }
    auto* buffer = free_buffer(size);
    if (buffer == nullptr) {
        return nullptr;
    }
    // The same size each time: nothing is written here.
    (*buffer)->resize(size);
    return *buffer;
}

}  // namespace korvane::quic
