// Windowed maximum over a monotonic counter, in constant memory: the best,
// second-best and third-best samples with the counter value each was taken
// at. The congestion controller keeps its maximum-bandwidth and
// ack-aggregation estimates in two of these.
#pragma once

#include <cstdint>

namespace korvane::quic {

class WindowedMaxFilter {
public:
    struct Sample {
        bool present = false;
        std::uint64_t value = 0;
        std::uint64_t time = 0;
    };

    // `window` is a number of counter steps, never a duration.
    explicit WindowedMaxFilter(std::uint64_t window) : window_(window) {}

    // Best value in the window; 0 while the filter is empty.
    std::uint64_t best_value() const { return best_.present ? best_.value : 0; }

    const Sample& best() const { return best_; }
    const Sample& second() const { return second_; }
    const Sample& third() const { return third_; }
    std::uint64_t window() const { return window_; }

    friend void update_windowed_max(WindowedMaxFilter& filter, std::uint64_t time, std::uint64_t value);

private:
    Sample best_;
    Sample second_;
    Sample third_;
    std::uint64_t window_;
};

// Feeds one sample taken at counter value `time`.
void update_windowed_max(WindowedMaxFilter& filter, std::uint64_t time, std::uint64_t value);

}  // namespace korvane::quic
