// Stack time: a monotonic count of whole microseconds since the stack's
// socket driver started. The caller owns the clock and hands the current
// instant to every socket, delivery group and interface call, so tests
// drive the stack on a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::tcpip::stack_time {

// Names the time line only: nothing reads a system clock through it.
struct StackClock {
    using rep = std::int64_t;
    using period = std::micro;
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<StackClock>;
    static constexpr bool is_steady = true;
};

using StackInstant = StackClock::time_point;
using StackDuration = std::chrono::microseconds;

// The instant `micros` microseconds after the driver started.
constexpr StackInstant instant_at(std::int64_t micros) {
    return StackInstant(StackDuration(micros));
}

// Microseconds since the driver started.
constexpr std::int64_t micros_of(StackInstant instant) {
    return instant.time_since_epoch().count();
}

}  // namespace korvane::tcpip::stack_time
