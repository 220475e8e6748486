// The endpoint driver's work limiter on a clock the test moves: the first
// cycle is measured, the next 255 use the estimate, the 256th is measured
// again; empty cycles change nothing; later measurements weigh the old
// estimate 7/8; the estimate stays between 1 and 50,000 messages.
#include <gtest/gtest.h>

#include "quic/endpoint_driver/work_limiter.hpp"

namespace korvane::quic::endpoint_driver {
namespace {

using Mode = WorkLimiter::Mode;

Instant at_nanos(std::uint64_t nanos) {
    return Instant::from_origin(Duration::from_nanos(nanos));
}

// One cycle of `items` messages taking `nanos`, starting at `start`.
void cycle(WorkLimiter& limiter, std::uint64_t start, std::uint64_t items, std::uint64_t nanos) {
    limiter.start_work_cycle([&] { return at_nanos(start); });
    limiter.record_work(items);
    limiter.finish_work_cycle([&] { return at_nanos(start + nanos); });
}

TEST(WorkLimiter, MeasuresOneCycleIn256AndEstimatesTheRest) {
    WorkLimiter limiter;
    EXPECT_EQ(limiter.mode(), Mode::Measure);
    // Measure mode allows work while the cycle is younger than 50 µs.
    limiter.start_work_cycle([] { return at_nanos(1'000); });
    EXPECT_TRUE(limiter.allow_work([] { return at_nanos(50'999); }));
    EXPECT_FALSE(limiter.allow_work([] { return at_nanos(51'000); }));
    limiter.record_work(100);
    limiter.finish_work_cycle([] { return at_nanos(11'000); });
    // 100 ns per message: 500 messages per 50 µs, taken without smoothing.
    EXPECT_EQ(limiter.allowed(), 500u);
    EXPECT_DOUBLE_EQ(limiter.smoothed_nanos_per_item(), 100.0);
    EXPECT_EQ(limiter.mode(), Mode::Estimate);

    limiter.start_work_cycle([] { return at_nanos(0); });
    limiter.record_work(499);
    EXPECT_TRUE(limiter.allow_work([] { return at_nanos(0); }));
    limiter.record_work(1);
    EXPECT_FALSE(limiter.allow_work([] { return at_nanos(0); }));
    limiter.finish_work_cycle([] { return at_nanos(0); });
    EXPECT_EQ(limiter.cycle(), 2u);

    for (int i = 2; i < 255; ++i)
        cycle(limiter, 0, 10, 0);
    EXPECT_EQ(limiter.cycle(), 255u);
    EXPECT_EQ(limiter.mode(), Mode::Estimate);
    cycle(limiter, 0, 10, 0);
    EXPECT_EQ(limiter.cycle(), 256u);
    EXPECT_EQ(limiter.mode(), Mode::Measure);

    // The second measurement: (7 × 100 + 300) / 8 = 125 ns per message.
    cycle(limiter, 0, 100, 30'000);
    EXPECT_DOUBLE_EQ(limiter.smoothed_nanos_per_item(), 125.0);
    EXPECT_EQ(limiter.allowed(), 400u);
}

TEST(WorkLimiter, AnEmptyCycleChangesNothing) {
    WorkLimiter limiter;
    cycle(limiter, 0, 0, 1'000'000);
    EXPECT_EQ(limiter.cycle(), 0u);
    EXPECT_EQ(limiter.mode(), Mode::Measure);
    EXPECT_EQ(limiter.allowed(), 0u);
    cycle(limiter, 0, 50, 5'000);
    const std::uint64_t allowed = limiter.allowed();
    cycle(limiter, 0, 0, 0);
    EXPECT_EQ(limiter.cycle(), 1u);
    EXPECT_EQ(limiter.allowed(), allowed);
}

TEST(WorkLimiter, TheEstimateStaysBetweenOneAndFiftyThousand) {
    WorkLimiter fast;
    cycle(fast, 0, 1'000, 0);  // under 1 ns per message
    EXPECT_EQ(fast.allowed(), 50'000u);
    WorkLimiter slow;
    cycle(slow, 0, 1, 1'000'000);  // 1 ms for one message
    EXPECT_EQ(slow.allowed(), 1u);
}

}  // namespace
}  // namespace korvane::quic::endpoint_driver
