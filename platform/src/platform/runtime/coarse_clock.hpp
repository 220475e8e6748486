// The system clock as of the kernel's last tick, for hot paths that compare
// against deadlines many times a second and can take a few milliseconds of
// lateness.
#pragma once

#include <optional>

#include "platform/runtime/clock.hpp"

namespace korvane::platform::runtime {

// `SystemClock::now()` as of the kernel's last tick (CLOCK_MONOTONIC_COARSE,
// which counts from the same start as the steady clock): never ahead of a
// precise read, at most one tick (a few milliseconds) behind, and several
// times cheaper to read. None where the kernel has no coarse clock.
std::optional<Instant> coarse_system_now() noexcept;

}  // namespace korvane::platform::runtime
