// Counters of the transmit observations that stop at their largest value
// and say so through a flag.
#pragma once

#include <cstdint>

namespace korvane::quic::streams {

inline void add_saturating_flagged(std::uint64_t& counter, std::uint64_t by, bool& overflowed) {
    if (__builtin_add_overflow(counter, by, &counter)) {
        counter = UINT64_MAX;
        overflowed = true;
    }
}

}  // namespace korvane::quic::streams
