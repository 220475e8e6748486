#include "relay/pow/rate_estimator.hpp"

#include <cmath>

namespace korvane::relay::pow {

namespace {

constexpr double nanos_per_second = 1e9;
constexpr double newest_weight = 0.125;

}  // namespace

std::optional<SolveDuration> duration_from_seconds(double seconds) {
    // 2^64 is exact in a double; NaN fails the first test.
    if (!(seconds >= 0.0) || seconds >= 18446744073709551616.0) {
        return std::nullopt;
    }
    const double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    // The fraction is exact; the product is taken in extended precision so
    // that rounding to the nanosecond is not disturbed by a second rounding.
    auto nanos = static_cast<std::uint64_t>(std::roundl(static_cast<long double>(seconds - whole) * 1'000'000'000.0L));
    if (nanos >= 1'000'000'000) {
        if (secs == UINT64_MAX) {
            return std::nullopt;
        }
        ++secs;
        nanos -= 1'000'000'000;
    }
    return SolveDuration{secs, static_cast<std::uint32_t>(nanos)};
}

void PowRateEstimator::record_solve_time(const Difficulty& solved, SolveDuration elapsed) {
    const double work = difficulty_work_f64(solved);
    if (work == 0.0) {
        return;
    }
    const double sample = (static_cast<double>(elapsed.seconds) + elapsed.nanos / nanos_per_second) / work;
    const std::lock_guard guard(lock_);
    auto& slot = seconds_per_work_[solved.express ? 1 : 0];
    slot = slot ? *slot + (sample - *slot) * newest_weight : sample;
}

std::optional<SolveDuration> PowRateEstimator::estimate_solve_time(const Difficulty& difficulty) const {
    std::optional<double> per_work;
    {
        const std::lock_guard guard(lock_);
        per_work = seconds_per_work_[difficulty.express ? 1 : 0];
    }
    if (!per_work) {
        return std::nullopt;
    }
    return duration_from_seconds(*per_work * difficulty_work_f64(difficulty));
}

}  // namespace korvane::relay::pow
