// Saturating byte arithmetic of the stream layer's counters.
#pragma once

#include <cstdint>

namespace korvane::quic::streams {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace korvane::quic::streams
