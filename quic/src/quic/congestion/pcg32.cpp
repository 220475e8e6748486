/*
 * Draws pseudorandom numbers from a 64-bit linear congruential state; next_u64 and range_inclusive
 * build on next_u32, so each call moves the state and the order of calls decides the values.
 */
#include "quic/congestion/pcg32.hpp"

namespace korvane::quic::congestion {
namespace {

constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;

std::uint64_t read_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

// The | 1 makes the increment odd, which the generator needs for its full period of 2^64 states.
Pcg32::Pcg32(const std::array<std::uint8_t, 16>& seed) noexcept
    : state_(0), increment_(read_le64(seed.data() + 8) | 1) {
    state_ = (read_le64(seed.data()) + increment_) * kMultiplier + increment_;
}

std::uint32_t Pcg32::next_u32() noexcept {
    const std::uint64_t old = state_;
    state_ = old * kMultiplier + increment_;
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    // Masking the shift turns 32 into 0 when rot is 0, where shifting by 32 would be undefined.
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

std::uint64_t Pcg32::next_u64() noexcept {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
}

std::uint64_t Pcg32::range_inclusive(std::uint64_t low, std::uint64_t high) noexcept {
    const std::uint64_t span = high - low + 1;  // 0 means the whole u64 range
    if (span == 0) return next_u64();
    // Widening multiply with rejection of the biased zone (Lemire), so every
    // value in the range is equally likely.
    const std::uint64_t threshold = (0 - span) % span;
    // For a span of 10 the threshold is 2^64 mod 10 = 6, so low words 0 to 5 are redrawn.
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * span;
        if (static_cast<std::uint64_t>(m) >= threshold) return low + static_cast<std::uint64_t>(m >> 64);
    }
}

}  // namespace korvane::quic::congestion
