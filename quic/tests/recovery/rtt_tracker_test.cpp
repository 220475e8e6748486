/*
 * Feeds round-trip samples to a tracker one at a time and checks the values derived from them: the
 * smoothed RTT, its variation, the minimum and the optional adjusted block. Each update takes the
 * delay first and the measured RTT second, and builds on the state left by the samples before it,
 * so their order within a test matters. Every test starts from a fresh tracker.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/recovery/rtt_tracker.hpp"

namespace korvane::quic {
namespace {

Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}

TEST(RttTracker, StartsFromInitialRtt) {
    RttTracker rtt(ms(333), true);
    EXPECT_EQ(rtt.estimate(), ms(333));
    EXPECT_EQ(rtt.conservative(), ms(333));
    // Half of the initial RTT, 333 / 2 = 166.5 ms, written in microseconds because ms() takes
    // whole milliseconds only.
    EXPECT_EQ(rtt.variation(), Duration::from_micros(166'500));
    EXPECT_EQ(rtt.adjusted(), ms(333));
    EXPECT_FALSE(RttTracker(ms(333), false).adjusted().has_value());
}

TEST(RttTracker, FirstSampleReplacesEverything) {
    RttTracker rtt(ms(10), false);
    rtt.update(ms(5), ms(40));
    // The 5 ms delay is not taken off a first sample: the result is 40 ms, not 35, and the
    // variation restarts at half of it.
    EXPECT_EQ(rtt.smoothed(), ms(40));
    EXPECT_EQ(rtt.variation(), ms(20));
    EXPECT_EQ(rtt.minimum(), ms(40));  // even though the initial RTT was smaller
    EXPECT_EQ(rtt.latest(), ms(40));
}

// Follows the smoothed-RTT formulas sample by sample in plain nanoseconds.
TEST(RttTracker, MatchesReferenceFormulas) {
    RttTracker rtt(ms(333), false);
    const std::pair<std::uint64_t, std::uint64_t> samples[] = {{0, 100},   {10, 120}, {25, 90}, {0, 300},
                                                               {200, 210}, {5, 95},   {1, 101}};
    std::int64_t srtt = 0, var = 0, min = 0;
    bool first = true;
    for (auto [delay_ms, rtt_ms] : samples) {
        rtt.update(ms(delay_ms), ms(rtt_ms));
        const std::int64_t r = rtt_ms * 1'000'000, d = delay_ms * 1'000'000;
        if (first) {
            srtt = r;
            var = r / 2;
            min = r;
            first = false;
        } else {
            // The minimum takes in the new sample before the delay is judged. For {25, 90} it
            // drops to 90 first, and 90 is less than 90 + 25, so the full 90 ms counts.
            min = std::min(min, r);
            const std::int64_t a = r >= min + d ? r - d : r;
            // Variation goes first because it needs the smoothed value from before this sample.
            // For {10, 120}: (3 * 50 + |100 - 110|) / 4 = 40 ms, then (7 * 100 + 110) / 8 = 101.25
            // ms.
            var = (3 * var + std::abs(srtt - a)) / 4;
            srtt = (7 * srtt + a) / 8;
        }
        EXPECT_EQ(rtt.smoothed()->as_nanos_saturating(), static_cast<std::uint64_t>(srtt));
        EXPECT_EQ(rtt.variation().as_nanos_saturating(), static_cast<std::uint64_t>(var));
        EXPECT_EQ(rtt.minimum().as_nanos_saturating(), static_cast<std::uint64_t>(min));
    }
}

TEST(RttTracker, AdjustedBlock) {
    RttTracker rtt(ms(333), true);
    rtt.update(ms(0), Duration::zero());  // zero sample: block untouched
    EXPECT_FALSE(rtt.adjusted_block()->started);
    EXPECT_EQ(rtt.latest(), Duration::zero());

    rtt.update(ms(0), ms(50));
    EXPECT_TRUE(rtt.adjusted_block()->started);
    EXPECT_EQ(rtt.adjusted_block()->adjusted_smoothed, ms(50));
    EXPECT_EQ(rtt.adjusted_block()->previous_adjusted_smoothed, Duration::zero());

    // A delay as large as the sample is not subtracted.
    rtt.update(ms(70), ms(70));
    EXPECT_EQ(rtt.adjusted_block()->latest_adjusted, ms(70));
    // A delay that would take the sample below the path minimum is ignored.
    rtt.update(ms(30), ms(60));
    EXPECT_EQ(rtt.adjusted_block()->latest_adjusted, ms(60));
    // A plausible delay is subtracted.
    rtt.update(ms(10), ms(80));
    // 80 - 10 = 70 ms stays above the earlier 50 ms sample, whereas 60 - 30 = 30 ms did not.
    EXPECT_EQ(rtt.adjusted_block()->latest_adjusted, ms(70));
    const auto& b = *rtt.adjusted_block();
    EXPECT_EQ(*rtt.adjusted(), std::max(b.previous_adjusted_smoothed, b.latest_adjusted));
}

}  // namespace
}  // namespace korvane::quic
