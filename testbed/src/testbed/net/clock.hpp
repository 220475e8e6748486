// The testbed's one time source: the monotonic clock in nanoseconds, as
// libngtcp2's timestamps and the event loop's timer take it.
#pragma once

#include <cstdint>
#include <ctime>

namespace korvane::testbed::net {

inline std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace korvane::testbed::net
