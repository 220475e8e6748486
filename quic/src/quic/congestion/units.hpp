// Time and byte arithmetic shared by the congestion controller, the pacer
// and the loss evidence, over the engine's own instants and durations.
// Nothing here reads a clock. Byte counters saturate instead of wrapping,
// and float figures become bytes by one fixed conversion rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "quic/timing/duration.hpp"

namespace korvane::quic::congestion {

using quic::Duration;
using quic::Instant;
using OptionalInstant = std::optional<Instant>;

inline constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kMaxBytes : r;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMaxBytes : r;
}

// Float to bytes by truncation: NaN and negatives give 0, anything at or
// above 2^64 gives the maximum.
inline std::uint64_t trunc_bytes(double x) noexcept {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return kMaxBytes;
    return static_cast<std::uint64_t>(x);
}

// Float to bytes rounding half away from zero, same saturation as above.
inline std::uint64_t round_bytes(double x) noexcept {
    return trunc_bytes(std::round(x));
}

inline double seconds(Duration d) noexcept {
    return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9;
}

// A duration from float seconds (non-negative, far below the range limit).
inline Duration from_seconds(double s) noexcept {
    if (!(s > 0.0)) return Duration::zero();
    const double ns = s * 1e9;
    // Below 2^64 nanoseconds the conversion needs no 128-bit arithmetic.
    if (ns < 18446744073709551616.0) return Duration::from_nanos(static_cast<std::uint64_t>(ns));
    return Duration::from_total_nanos(static_cast<unsigned __int128>(ns));
}

// The instant beyond every reachable one.
inline constexpr Instant kNever = Instant::from_origin(Duration::max());

// Time from `from` to `to`, zero when `to` is earlier.
inline Duration elapsed_between(Instant from, Instant to) noexcept {
    return to - from;
}

// An instant plus a duration, saturating at kNever.
inline Instant add_saturating(Instant t, Duration d) noexcept {
    return t + d;
}

// True when `now` lies strictly after `stamp + d`; a sum beyond the clock's
// range is never reached.
inline bool after(Instant now, Instant stamp, Duration d) noexcept {
    const Instant end = stamp + d;
    return end != kNever && now > end;
}

// Whole microseconds as diagnostics print them: seconds x 1,000,000 plus
// nanoseconds / 1000, in 128 bits.
inline unsigned __int128 whole_micros(Duration d) noexcept {
    return static_cast<unsigned __int128>(d.secs()) * 1000000u + d.subsec_nanos() / 1000u;
}

}  // namespace korvane::quic::congestion
