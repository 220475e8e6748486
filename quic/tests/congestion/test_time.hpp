// Short duration and instant constructors for the congestion tests.
#pragma once

#include <cstdint>

#include "quic/congestion/units.hpp"

namespace korvane::quic::congestion::testing {

// Wraps the unit types' constructors so that tests can write times as at(secs(10)) + ms(5); at()
// counts from the clock's origin, not from the current time, which keeps test times fixed.
constexpr Duration secs(std::uint64_t v) {
    return Duration::from_secs(v);
}
constexpr Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}
constexpr Duration us(std::uint64_t v) {
    return Duration::from_micros(v);
}
constexpr Duration ns(std::uint64_t v) {
    return Duration::from_nanos(v);
}
constexpr Instant at(Duration since_origin) {
    return Instant::from_origin(since_origin);
}

}  // namespace korvane::quic::congestion::testing
