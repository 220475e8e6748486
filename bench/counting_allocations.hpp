// Replaces the global allocation functions of one program with counting
// ones, so benchmarks can report heap allocations per operation and the
// heap bytes a structure holds (`g_live_bytes`, the allocator's usable
// size of every block still allocated) and their peak, and tests can check that an
// operation allocates nothing. Every form that pairs with
// the plain delete (single, array, nothrow) is replaced, so each allocation
// is freed by the allocator that made it, under AddressSanitizer too.
// Include from exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<std::int64_t> g_live_bytes{0};
// The most `g_live_bytes` reached; a benchmark resets it to the live bytes
// before the operation whose peak it reports.
inline std::atomic<std::int64_t> g_peak_bytes{0};
// The allocations of the threads a benchmark set aside (`set_aside_this_thread`),
// such as an in-process test peer's: counted in `g_allocations` as well, so a
// benchmark can report its own program's share apart from the peer's.
inline std::atomic<std::uint64_t> g_set_aside_allocations{0};
inline thread_local constinit bool t_set_aside = false;
inline void set_aside_this_thread() {
    t_set_aside = true;
}
inline void count_allocation() noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (t_set_aside) g_set_aside_allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void* counted_allocation(void* p) noexcept {
    if (!p) return p;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

inline void counted_free(void* p) noexcept {
    if (p) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// GCC cannot see that these pair malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    count_allocation();
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return counted_allocation(p);
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count_allocation();
    return counted_allocation(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}
#pragma GCC diagnostic pop
