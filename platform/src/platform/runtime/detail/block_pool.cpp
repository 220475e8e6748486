/*
 * Serves small blocks from one locked free list per size class and sends other requests straight
 * to the heap. A freed block stores the list's link in its own first bytes, so the lists need no
 * extra memory. Allocation and release work out the class from the size and alignment alone, which
 * is why both must be given the same values.
 */
#include "platform/runtime/detail/block_pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace korvane::platform::runtime::detail {

namespace {

// A block on a free list is poisoned past its link under AddressSanitizer, so
// a use after it was given back is still caught, as for a heap block.
void poison_free(void* block, std::size_t bytes, std::size_t link) {
#if defined(__SANITIZE_ADDRESS__)
    // The link stays readable because popping a block reads it: with an 8-byte link, a 64-byte
    // block is poisoned from byte 8 on.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + link, bytes - link);
#else
    (void)block, (void)bytes, (void)link;
#endif
}

void unpoison(void* block, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
    (void)block, (void)bytes;
#endif
}

// Picks between the plain and aligned heap operators; allocate and deallocate both ask here, so
// the forms always match.
bool over_aligned(std::size_t alignment) {
    return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}

}  // namespace

std::uint64_t BlockPool::Stats::heap_allocations() const {
    std::uint64_t total = oversized;
    for (const ClassStats& c : classes)
        total += c.heap_blocks;
    return total;
}

BlockPool::BlockPool(std::size_t max_free) : max_free_(max_free) {}

// Frees only the blocks on the lists, without locking, so no other thread may still be using the
// pool.
BlockPool::~BlockPool() {
    for (std::size_t c = 0; c < kClasses; ++c) {
        FreeBlock* block = classes_[c].head;
        while (block) {
            // Read before the delete, as the link lives inside the block being freed.
            FreeBlock* next = block->next;
            unpoison(block, kClassBytes[c]);
            ::operator delete(block, kClassBytes[c]);
            block = next;
        }
    }
}

void* BlockPool::allocate(std::size_t bytes, std::size_t alignment) {
    if (!pooled(bytes, alignment)) {
        oversized_.fetch_add(1, std::memory_order_relaxed);
        if (over_aligned(alignment)) return ::operator new(bytes, std::align_val_t(alignment));
        return ::operator new(bytes);
    }
    // Rounds up to a class: 100 bytes take a 128-byte block.
    const std::size_t index = class_of(bytes);
    Class& c = classes_[index];
    {
        std::lock_guard lock(c.mutex);
        if (FreeBlock* block = c.head) {
            c.head = block->next;
            --c.stats.free_blocks;
            ++c.stats.reused;
            unpoison(block, kClassBytes[index]);
            return block;
        }
        ++c.stats.heap_blocks;
    }
    // Asks for the full class size, not the requested bytes, so the block can later serve any
    // request of its class. The lock is already released during the heap call.
    return ::operator new(kClassBytes[index]);
}

void BlockPool::deallocate(void* block, std::size_t bytes, std::size_t alignment) noexcept {
    if (!block) return;
    if (!pooled(bytes, alignment)) {
        if (over_aligned(alignment))
            ::operator delete(block, bytes, std::align_val_t(alignment));
        else
            ::operator delete(block, bytes);
        return;
    }
    const std::size_t index = class_of(bytes);
    Class& c = classes_[index];
    {
        std::lock_guard lock(c.mutex);
        // With a bound of 2, a third block given back while two are listed goes to the heap.
        if (c.stats.free_blocks < max_free_) {
            auto* free = ::new (block) FreeBlock{c.head};
            c.head = free;
            ++c.stats.free_blocks;
            poison_free(block, kClassBytes[index], sizeof(FreeBlock));
            return;
        }
        ++c.stats.freed_to_heap;
    }
    ::operator delete(block, kClassBytes[index]);
}

// Locks one class at a time, so figures of different classes may come from slightly different
// moments while other threads use the pool.
BlockPool::Stats BlockPool::stats() const {
    Stats out;
    for (std::size_t c = 0; c < kClasses; ++c) {
        std::lock_guard lock(classes_[c].mutex);
        out.classes[c] = classes_[c].stats;
    }
    out.oversized = oversized_.load(std::memory_order_relaxed);
    return out;
}

BlockPool& wake_pool() {
    // Enough free blocks per class for the wakes of a few hundred waiting
    // tasks in flight at once; at most 1 MiB in the largest class.
    static BlockPool* const pool = new BlockPool(1024);
    return *pool;
}

}  // namespace korvane::platform::runtime::detail
