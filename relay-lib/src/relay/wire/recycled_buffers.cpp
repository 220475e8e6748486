#include "relay/wire/recycled_buffers.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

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

class VectorPool {
public:
    std::vector<std::uint8_t> take(std::size_t size) {
        const std::size_t wanted = size == 0 ? kGranule : (size + kGranule - 1) / kGranule * kGranule;
        std::vector<std::uint8_t> taken;
        {
            const std::lock_guard lock(mutex_);
            std::size_t best = count_;
            for (std::size_t i = 0; i < count_; ++i) {
                const std::size_t have = idle_[i].capacity();
                if (have >= size && have / 2 <= wanted && (best == count_ || have < idle_[best].capacity())) {
                    best = i;
                }
            }
            if (best != count_) {
                taken = std::move(idle_[best]);
                if (best != --count_) idle_[best] = std::move(idle_[count_]);
                held_ -= taken.capacity();
            }
        }
        // Sizes are rounded up as the buffers' are, so that payloads of
        // nearly the same size share vectors.
        if (taken.capacity() == 0) taken.reserve(wanted);
        taken.resize(size);
        return taken;
    }

    void give_back(std::vector<std::uint8_t> bytes) {
        const std::size_t have = bytes.capacity();
        if (have == 0 || have > kLargestRecycledVector) return;
        // Cleared here, so that a later holder sees none of these bytes:
        // its take fills them with zeros.
        bytes.clear();
        const std::lock_guard lock(mutex_);
        if (count_ < idle_.size() && held_ + have <= kRecycledVectorBytes) {
            idle_[count_++] = std::move(bytes);
            held_ += have;
        }
    }

    std::size_t idle() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::array<std::vector<std::uint8_t>, kRecycledVectorCount> idle_{};
    std::size_t count_ = 0;
    std::size_t held_ = 0;
};

VectorPool& vector_pool() {
    // Never destroyed, as the buffer pool.
    static auto* const vectors = new VectorPool();
    return *vectors;
}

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

std::vector<std::uint8_t> take_recycled_bytes(std::size_t size) {
    return vector_pool().take(size);
}

void recycle_bytes(std::vector<std::uint8_t> bytes) {
    vector_pool().give_back(std::move(bytes));
}

std::size_t recycled_bytes_idle() {
    return vector_pool().idle();
}

}  // namespace korvane::relay::wire
