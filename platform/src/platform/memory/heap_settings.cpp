/*
 * Sets two glibc malloc thresholds through `mallopt` and reports whether both took.
 */
#include "platform/memory/heap_settings.hpp"

#include <malloc.h>

namespace korvane::platform::memory {

namespace {

constexpr int kHeapServedBytes = 2 << 20;
constexpr int kKeptFreeBytes = 2 * kHeapServedBytes;

}  // namespace

bool keep_packet_buffers_in_the_heap() noexcept {
    const bool served = ::mallopt(M_MMAP_THRESHOLD, kHeapServedBytes) == 1;
    const bool kept = ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes) == 1;
    // Both calls have run by now, so one refusal does not skip the other.
    return served && kept;
}

}  // namespace korvane::platform::memory
