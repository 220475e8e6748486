// The endpoint driver's work limiter: keeps one pass of receiving near a
// desired time (50 µs) so that the endpoint driver shares its worker with
// the connection drivers. One cycle in 256 is measured with the clock; the
// others allow the number of received messages that measurement predicts.
// Used only by the endpoint driver, under the endpoint lock.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/timing/duration.hpp"

namespace korvane::quic::endpoint_driver {

inline constexpr Duration kDesiredCycleTime = Duration::from_micros(50);

class WorkLimiter {
public:
    enum class Mode : std::uint8_t { Measure, Estimate };

    explicit WorkLimiter(Duration desired_cycle_time = kDesiredCycleTime) : desired_(desired_cycle_time) {}

    // `now` is read only in Measure mode.
    template <class Now>
    void start_work_cycle(Now&& now) {
        completed_ = 0;
        if (mode_ == Mode::Measure) start_time_ = now();
    }
    void record_work(std::uint64_t items) { completed_ += items; }
    template <class Now>
    bool allow_work(Now&& now) const {
        if (mode_ == Mode::Measure) return !start_time_ || now() - *start_time_ < desired_;
        return completed_ < allowed_;
    }
    template <class Now>
    void finish_work_cycle(Now&& now) {
        if (completed_ == 0) return;
        if (mode_ == Mode::Measure) measured(now());
        ++cycle_;
        mode_ = cycle_ % 256 == 0 ? Mode::Measure : Mode::Estimate;
    }

    Mode mode() const { return mode_; }
    std::uint16_t cycle() const { return cycle_; }
    std::uint64_t allowed() const { return allowed_; }
    double smoothed_nanos_per_item() const { return smoothed_nanos_per_item_; }

private:
    void measured(Instant now);

    Duration desired_;
    Mode mode_ = Mode::Measure;
    std::uint16_t cycle_ = 0;
    std::optional<Instant> start_time_;
    std::uint64_t completed_ = 0;
    std::uint64_t allowed_ = 0;
    double smoothed_nanos_per_item_ = 0;
};

}  // namespace korvane::quic::endpoint_driver
