/*
 * Checks Duration's arithmetic against exact 128-bit integers. Each pair from a list of boundary
 * values goes through sum and difference, and each value is multiplied and divided by a list of
 * factors. The operator's result must equal the exact one, clamped to the range from zero to
 * Duration::max().
 */
#include "quic/timing/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace korvane::quic {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// What every operation must equal: the exact value in 128 bits (or more),
// saturated to [0, max].
u128 max_total() {
    // About 2^94 nanoseconds, so the sum of two durations still fits in 128 bits and needs no
    // overflow flag.
    return Duration::max().total_nanos();
}
Duration reference(u128 total, bool overflowed = false) {
    if (overflowed || total > max_total()) {
        return Duration::max();
    }
    // After the clamp the quotient is at most 2^64 - 1, so the narrowing cast loses nothing.
    const u128 secs = total / Duration::kNanosPerSecond;
    return Duration::from_secs(static_cast<std::uint64_t>(secs)) +
           Duration::from_nanos(static_cast<std::uint64_t>(total % Duration::kNanosPerSecond));
}

Duration of(std::uint64_t secs, std::uint32_t nanos) {
    return Duration::from_secs(secs) + Duration::from_nanos(nanos);
}

// Sums, differences, products and quotients on both sides of the carry,
// the borrow, the 64-bit nanosecond range and the largest duration.
TEST(Duration, ArithmeticMatchesTheExactValueSaturated) {
    const std::vector<Duration> values = {
        Duration::zero(),
        Duration::from_nanos(1),
        of(0, Duration::kNanosPerSecond - 1),
        Duration::from_secs(1),
        of(1, 999'999'999),
        Duration::from_millis(333),
        of(18'446'744'073, 709'551'615),  // 2^64 - 1 ns
        of(18'446'744'073, 709'551'616),  // 2^64 ns
        of(kU64Max / 2, 500'000'000),
        of(kU64Max - 1, 999'999'999),
        Duration::max(),
    };
    const std::vector<std::uint64_t> factors = {0, 1, 2, 3, 1000, 1'000'000'007, kU64Max};
    for (const Duration a : values) {
        for (const Duration b : values) {
            const u128 ta = a.total_nanos();
            const u128 tb = b.total_nanos();
            EXPECT_EQ(a + b, reference(ta + tb));
            // The operands are unsigned, so ta - tb would wrap if b were larger; that case is
            // decided first and must give zero.
            EXPECT_EQ(a - b, ta <= tb ? Duration::zero() : reference(ta - tb));
        }
        for (const std::uint64_t k : factors) {
            u128 product = 0;
            // The product can pass 128 bits: the largest duration times kU64Max needs about 158.
            // The wrapped product could look small, so the flag forces the clamp.
            const bool overflowed = __builtin_mul_overflow(a.total_nanos(), static_cast<u128>(k), &product);
            EXPECT_EQ(a * k, reference(product, overflowed));
            EXPECT_EQ(a / k, k == 0 ? Duration::max() : reference(a.total_nanos() / k));
        }
        const u128 micros = a.total_nanos() / 1000;
        const u128 millis = a.total_nanos() / 1'000'000;
        EXPECT_EQ(a.as_micros(), micros > kU64Max ? kU64Max : static_cast<std::uint64_t>(micros));
        EXPECT_EQ(a.as_millis(), millis > kU64Max ? kU64Max : static_cast<std::uint64_t>(millis));
    }
}

}  // namespace
}  // namespace korvane::quic
