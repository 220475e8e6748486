#include "relay/pow/rate_estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

// Seconds per unit of work as the estimator holds it, read back through an
// estimate of a difficulty whose work is exactly 2^20.
double per_work(const PowRateEstimator& estimator, bool express_mode) {
    const Difficulty probe = express_mode ? express(20) : normal(1, 8, 1, 17);
    const auto estimate = estimator.estimate_solve_time(probe);
    return estimate ? (estimate->seconds + estimate->nanos / 1e9) / difficulty_work_f64(probe) : NAN;
}

TEST(PowRateEstimator, WeightedMeanPerMode) {
    PowRateEstimator estimator;
    const Difficulty work_1024 = normal(1, 8, 1, 7);
    EXPECT_EQ(estimator.estimate_solve_time(work_1024), std::nullopt);

    record_pow_solve_time(estimator, work_1024, {2, 48'000'000});
    EXPECT_DOUBLE_EQ(per_work(estimator, false), 0.002);
    record_pow_solve_time(estimator, work_1024, {4, 96'000'000});
    EXPECT_DOUBLE_EQ(per_work(estimator, false), 0.00225);

    // 0.00225 s per unit for work 2,048.
    EXPECT_EQ(estimate_pow_solve_time(estimator, normal(1, 8, 1, 8)), (SolveDuration{4, 608'000'000}));
    EXPECT_EQ(pow_seconds_per_work(estimator, normal(1, 8, 1, 8)), (SolveDuration{4, 608'000'000}));

    // The modes never mix.
    EXPECT_EQ(estimator.estimate_solve_time(express(20)), std::nullopt);
    record_pow_solve_time(estimator, express(10), {0, 1'024'000});
    EXPECT_EQ(estimator.estimate_solve_time(express(20)), (SolveDuration{1, 48'576'000}));
    EXPECT_DOUBLE_EQ(per_work(estimator, false), 0.00225);
}

TEST(PowRateEstimator, ZeroWorkTeachesNothing) {
    PowRateEstimator estimator;
    record_pow_solve_time(estimator, normal(1, 0, 1, 7), {5, 0});
    EXPECT_EQ(estimator.estimate_solve_time(normal(1, 8, 1, 7)), std::nullopt);
    // A zero-second solve is a real sample.
    record_pow_solve_time(estimator, normal(1, 8, 1, 7), {0, 0});
    EXPECT_EQ(estimator.estimate_solve_time(normal(1, 8, 1, 7)), (SolveDuration{0, 0}));
}

TEST(PowRateEstimator, EstimatesBeyondTheDurationRangeAreNone) {
    PowRateEstimator estimator;
    record_pow_solve_time(estimator, express(1), {UINT64_MAX, 999'999'999});  // ~9.2e18 s per unit
    EXPECT_EQ(estimator.estimate_solve_time(express(1)), std::nullopt) << "2^64 s is past the range";
    EXPECT_EQ(estimator.estimate_solve_time(express(200)), std::nullopt);
}

TEST(PowRateEstimator, SecondsToDuration) {
    struct Row {
        double seconds;
        std::optional<SolveDuration> expected;
    };
    const Row rows[] = {
        {0.0, SolveDuration{0, 0}},
        {0.4e-9, SolveDuration{0, 0}},
        {0.6e-9, SolveDuration{0, 1}},
        {1.9999999999, SolveDuration{2, 0}},
        {7.0, SolveDuration{7, 0}},
        {18446744073709549568.0, SolveDuration{18446744073709549568ull, 0}},  // largest double below 2^64
        {18446744073709551616.0, std::nullopt},
        {-1e-12, std::nullopt},
        {NAN, std::nullopt},
        {INFINITY, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(duration_from_seconds(row.seconds), row.expected);
    }
}

TEST(PowRateEstimator, SharedBySendPaths) {
    PowRateEstimator estimator;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&estimator, i] {
            for (int n = 0; n < 500; ++n) {
                estimator.record_solve_time(i % 2 ? express(4) : normal(1, 8, 1, 1), {1, 0});
                (void)estimator.estimate_solve_time(express(4));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Every sample was 1/16 s per unit, so the mean is exact.
    EXPECT_EQ(estimator.estimate_solve_time(express(4)), (SolveDuration{1, 0}));
    EXPECT_EQ(estimator.estimate_solve_time(normal(1, 8, 1, 1)), (SolveDuration{1, 0}));
}

}  // namespace
}  // namespace korvane::relay::pow
