// A span of time as the proof-of-work timing works with it: whole seconds
// (full 64-bit range) and nanoseconds below one second. Wider than
// std::chrono::nanoseconds, whose range ends near 292 years: estimates of
// hard difficulties go far beyond that and must not wrap.
#pragma once

#include <compare>
#include <cstdint>

namespace korvane::relay::pow {

struct SolveDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    friend auto operator<=>(const SolveDuration&, const SolveDuration&) = default;
};

}  // namespace korvane::relay::pow
