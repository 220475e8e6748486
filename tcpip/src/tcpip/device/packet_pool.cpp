/*
 * Recycles packet buffers through two lists split at kSmallBelow: take searches the list its
 * length falls in, newest first, and give files a buffer by capacity, with large_held_ tracking
 * the large list under the same mutex.
 */
#include "tcpip/device/packet_pool.hpp"

#include <utility>

namespace korvane::tcpip::device {

std::vector<std::uint8_t> PacketPool::take(std::size_t length) {
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard lock(mutex_);
        auto& kept = kind_for(length);
        // The most recently kept buffer that is large enough.
        for (auto at = kept.rbegin(); at != kept.rend(); ++at) {
            if (at->capacity() >= length) {
                if (&kept == &large_) {
                    large_held_ -= at->capacity();
                }
                buffer = std::move(*at);
                *at = std::move(kept.back());
                kept.pop_back();
                break;
            }
        }
    }
    // Nothing kept was large enough, so allocate, now outside the lock.
    if (buffer.capacity() < length) {
        return std::vector<std::uint8_t>(length);
    }
    buffer.resize(length);
    return buffer;
}

void PacketPool::give(std::vector<std::uint8_t> packet) {
    if (packet.capacity() == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    const std::size_t capacity = packet.capacity();
    auto& kept = kind_for(capacity);
    if (kept.size() >= limit_) {
        return;
    }
    if (&kept == &large_) {
        // large_held_ never exceeds large_budget_, so this cannot wrap; with 2,097,152 allowed and
        // 2,000,000 held, a buffer of 97,153 is let go.
        if (capacity > large_budget_ - large_held_) {
            return;
        }
        large_held_ += capacity;
    }
    kept.push_back(std::move(packet));
    // A packet not kept is freed after the lock is released.
}

std::size_t PacketPool::kept() const {
    std::lock_guard lock(mutex_);
    return small_.size() + large_.size();
}

}  // namespace korvane::tcpip::device
