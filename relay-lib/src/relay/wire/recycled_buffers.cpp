#include "relay/wire/recycled_buffers.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

namespace korvane::relay::wire {

namespace {

// Every buffer starts with its usable size, so that a buffer given back
// under its requested size (as FlatBuffers does) is filed by what it holds.
// 16 bytes keep the bytes after it as aligned as the heap's.
constexpr std::size_t kHeader = 16;
// Sizes are rounded up so that packets of nearly the same size share buffers.
constexpr std::size_t kGranule = 4096;

std::size_t& usable_size(std::uint8_t* bytes) {
    return *std::launder(reinterpret_cast<std::size_t*>(bytes - kHeader));
}

class RecyclingAllocator final : public flatbuffers::Allocator {
public:
    std::uint8_t* allocate(std::size_t size) override {
        const std::size_t wanted = size == 0 ? kGranule : (size + kGranule - 1) / kGranule * kGranule;
        {
            const std::lock_guard lock(mutex_);
            // The smallest idle buffer that fits and wastes at most half of
            // itself.
            std::size_t best = count_;
            for (std::size_t i = 0; i < count_; ++i) {
                const std::size_t have = usable_size(idle_[i]);
                if (have >= wanted && have / 2 <= wanted && (best == count_ || have < usable_size(idle_[best]))) {
                    best = i;
                }
            }
            if (best != count_) {
                std::uint8_t* taken = idle_[best];
                idle_[best] = idle_[--count_];
                held_ -= usable_size(taken);
                return taken;
            }
        }
        auto* block = new std::uint8_t[kHeader + wanted];
        std::uint8_t* bytes = block + kHeader;
        usable_size(bytes) = wanted;
        return bytes;
    }

    void deallocate(std::uint8_t* bytes, std::size_t) override {
        if (bytes == nullptr) return;
        const std::size_t have = usable_size(bytes);
        if (have <= kLargestRecycledBuffer) {
            const std::lock_guard lock(mutex_);
            if (count_ < idle_.size() && held_ + have <= kRecycledBufferBytes) {
                idle_[count_++] = bytes;
                held_ += have;
                return;
            }
        }
        delete[](bytes - kHeader);
    }

    std::size_t idle() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::array<std::uint8_t*, kRecycledBufferCount> idle_{};
    std::size_t count_ = 0;
    std::size_t held_ = 0;
};

RecyclingAllocator& pool() {
    // Never destroyed: buffers still out at exit come back to it.
    static auto* const allocator = new RecyclingAllocator();
    return *allocator;
}

}  // namespace

flatbuffers::Allocator& recycled_buffers() {
    return pool();
}

std::size_t recycled_buffers_idle() {
    return pool().idle();
}

}  // namespace korvane::relay::wire
