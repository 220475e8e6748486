/*
 * Reads the kernel's coarse monotonic time and converts its seconds and nanoseconds to an Instant,
 * giving no value if the read fails.
 */
#include "platform/runtime/coarse_clock.hpp"

#include <time.h>

#include <chrono>

namespace korvane::platform::runtime {

std::optional<Instant> coarse_system_now() noexcept {
    timespec tick{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &tick) != 0) return std::nullopt;
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::seconds(tick.tv_sec) +
                                                        std::chrono::nanoseconds(tick.tv_nsec)));
}

}  // namespace korvane::platform::runtime
