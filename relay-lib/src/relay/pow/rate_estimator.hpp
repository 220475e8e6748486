// This machine's running estimate of how long one unit of proof-of-work takes,
// kept apart for Argon2d and express proofs. The send paths record every
// mining job that produced its block; route selection and the proof-of-work
// controller ask it how long a difficulty would take. Shared by many tasks.
#pragma once

#include <mutex>
#include <optional>

#include "relay/pow/difficulty.hpp"
#include "relay/pow/solve_duration.hpp"

namespace korvane::relay::pow {

class PowRateEstimator {
public:
    // Feeds one solve into the mode's exponentially weighted mean (weight 1/8
    // for the newest); the first solve of a mode sets it outright. A
    // difficulty of zero work teaches nothing and is ignored.
    void record_solve_time(const Difficulty& solved, SolveDuration elapsed);

    // The expected solve time of `difficulty`, or nothing while its mode has
    // no sample or when the figure does not fit a duration.
    std::optional<SolveDuration> estimate_solve_time(const Difficulty& difficulty) const;

private:
    mutable std::mutex lock_;
    std::optional<double> seconds_per_work_[2];  // [0] Argon2d, [1] express
};

inline void record_pow_solve_time(PowRateEstimator& estimator, const Difficulty& solved, SolveDuration elapsed) {
    estimator.record_solve_time(solved, elapsed);
}

inline std::optional<SolveDuration> estimate_pow_solve_time(const PowRateEstimator& estimator,
                                                            const Difficulty& difficulty) {
    return estimator.estimate_solve_time(difficulty);
}

// Route selection's name for the same estimate.
inline std::optional<SolveDuration> pow_seconds_per_work(const PowRateEstimator& estimator,
                                                         const Difficulty& difficulty) {
    return estimator.estimate_solve_time(difficulty);
}

// `seconds` as a duration rounded to the nearest nanosecond; nothing for a
// negative or NaN value or one of 2^64 seconds or more.
std::optional<SolveDuration> duration_from_seconds(double seconds);

}  // namespace korvane::relay::pow
