// A pool of small blocks that any thread may take from and give back to,
// for the runtime's blocks that one thread takes and another frees: the
// operations a wake-up posts to the waiting task's strand, the state of a
// `first_of` wait that a notifying thread may be the last to let go, and the
// continuation it resumes. Asio's recycled blocks are kept per thread, so a
// block taken on the notifying thread and given back on the waiting one
// leaves the first thread's cache always empty and the second's always
// full: a heap allocation per wake in the steady state. Here both threads
// share one free list per size class. A spawned task's control and a task
// set's entries are blocks of the same kind, made by the spawner and let go
// wherever the task ends.
//
// A request up to the largest class takes a block of its class: from the
// class's free list, or from the heap when the list is empty. A block given
// back joins its class's list unless the list already holds `max_free`
// blocks; then, like a request above the largest class (or one aligned more
// strictly than the heap's default), it goes back to the heap. Each class
// has its own lock, held only to pop or push one block.
//
// `wake_pool()` is the runtime's one pool; `PoolAllocator` serves it (or
// another pool) through the standard allocator interface, for
// `std::allocate_shared` (`make_pooled_shared`) and as a handler's
// associated allocator.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace korvane::platform::runtime::detail {

class BlockPool {
public:
    // The block sizes, smallest first: every block of a class is this large
    // and aligned for any ordinary object. The largest holds the state of
    // a wait on eight sources.
    static constexpr std::array<std::size_t, 6> kClassBytes{64, 128, 256, 512, 1024, 2048};
    static constexpr std::size_t kClasses = kClassBytes.size();
    static constexpr std::size_t kLargestBlock = kClassBytes.back();

    struct ClassStats {
        std::uint64_t heap_blocks = 0;    // blocks of the class taken from the heap
        std::uint64_t reused = 0;         // requests served from the free list
        std::uint64_t freed_to_heap = 0;  // blocks given back beyond the bound
        std::size_t free_blocks = 0;      // blocks on the free list now
    };
    struct Stats {
        std::array<ClassStats, kClasses> classes{};
        std::uint64_t oversized = 0;  // requests the heap served directly
        // Over all classes, plus the oversized requests: the blocks this pool
        // has asked the heap for.
        std::uint64_t heap_allocations() const;
    };

    // At most `max_free` blocks wait on each class's free list.
    explicit BlockPool(std::size_t max_free);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    void* allocate(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));
    // `bytes` and `alignment` as they were asked for.
    void deallocate(void* block, std::size_t bytes, std::size_t alignment = alignof(std::max_align_t)) noexcept;

    Stats stats() const;
    std::size_t max_free() const { return max_free_; }

    // The class a request of `bytes` takes, or kClasses when the heap serves it.
    static constexpr std::size_t class_of(std::size_t bytes) {
        for (std::size_t c = 0; c < kClasses; ++c)
            if (bytes <= kClassBytes[c]) return c;
        return kClasses;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // Each class on its own cache line, so the classes' locks do not share one.
    struct alignas(64) Class {
        mutable std::mutex mutex;
        FreeBlock* head = nullptr;
        ClassStats stats;
    };

    static bool pooled(std::size_t bytes, std::size_t alignment) {
        return alignment <= alignof(std::max_align_t) && class_of(bytes) < kClasses;
    }

    std::size_t max_free_;
    std::array<Class, kClasses> classes_;
    std::atomic<std::uint64_t> oversized_{0};
};

// The runtime's pool for blocks on the wake path. It lives until the process
// ends (never destroyed), so a runtime thread still running at exit, after
// the static destructors, gives its blocks back to a pool that is there.
BlockPool& wake_pool();

// A standard allocator over a `BlockPool`, by default `wake_pool()`.
template <class T>
class PoolAllocator {
public:
    using value_type = T;

    PoolAllocator() noexcept : pool_(&wake_pool()) {}
    explicit PoolAllocator(BlockPool& pool) noexcept : pool_(&pool) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}  // NOLINT: rebinding converts

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(pool_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { pool_->deallocate(p, n * sizeof(T), alignof(T)); }

    BlockPool* pool() const noexcept { return pool_; }

    template <class U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U>& b) noexcept {
        return a.pool() == b.pool();
    }

private:
    BlockPool* pool_;
};

// `std::make_shared`, with the object and its counts in one block of the
// wake pool.
template <class T, class... Args>
std::shared_ptr<T> make_pooled_shared(Args&&... args) {
    return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace korvane::platform::runtime::detail
