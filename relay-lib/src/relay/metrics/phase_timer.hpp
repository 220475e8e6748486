// Timers that measure one step into a metrics cell: the send-phase timer of
// one grid cell and the receive-phase timer, which also carries eleven
// sub-counters the receive path raises while the step runs. A timer records
// at most once; one dropped (or replaced) while armed records as cancelled.
// A timer made while the metrics were switched off is inert and never
// reads the clock.
#pragma once

#include "relay/metrics/phase_cell.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace korvane::relay::metrics {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class PhaseTimer {
public:
    PhaseTimer() = default;
    PhaseTimer(PhaseCell* cell, std::optional<MonotonicInstant> start) : cell_(cell), start_(start) {}
    PhaseTimer(PhaseTimer&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), start_(std::exchange(other.start_, std::nullopt)) {}
    PhaseTimer& operator=(PhaseTimer&& other) noexcept {
        if (this != &other) {
            finish(PhaseOutcome::cancelled);
            cell_ = std::exchange(other.cell_, nullptr);
            start_ = std::exchange(other.start_, std::nullopt);
        }
        return *this;
    }
    ~PhaseTimer() { finish(PhaseOutcome::cancelled); }

    bool armed() const { return cell_ != nullptr && start_.has_value(); }

    // Records the time since the start under `outcome` and disarms; returns
    // the elapsed time, or nothing for an inert or finished timer.
    std::optional<ElapsedTime> finish(PhaseOutcome outcome) {
        if (!armed()) return std::nullopt;
        return finish_at(outcome, std::chrono::steady_clock::now());
    }
    std::optional<ElapsedTime> finish_at(PhaseOutcome outcome, MonotonicInstant now) {
        if (!armed()) return std::nullopt;
        ElapsedTime elapsed = ElapsedTime::between(*start_, now);
        cell_->record(outcome, elapsed);
        cell_ = nullptr;
        start_.reset();
        return elapsed;
    }

private:
    PhaseCell* cell_ = nullptr;
    std::optional<MonotonicInstant> start_;
};

class ReceivePhaseTimer {
public:
    ReceivePhaseTimer(ReceiveHistogram* histogram, MonotonicInstant start) : histogram_(histogram), start_(start) {}
    ReceivePhaseTimer(ReceivePhaseTimer&& other) noexcept
        : histogram_(std::exchange(other.histogram_, nullptr)),
          start_(other.start_),
          sub_counters_(other.sub_counters_),
          sub_counters_overflowed_(other.sub_counters_overflowed_) {}
    // A receive path that opens a new timer in place of one still running
    // records the old one as cancelled.
    ReceivePhaseTimer& operator=(ReceivePhaseTimer&& other) noexcept {
        if (this != &other) {
            finish(PhaseOutcome::cancelled);
            histogram_ = std::exchange(other.histogram_, nullptr);
            start_ = other.start_;
            sub_counters_ = other.sub_counters_;
            sub_counters_overflowed_ = other.sub_counters_overflowed_;
        }
        return *this;
    }
    ~ReceivePhaseTimer() { finish(PhaseOutcome::cancelled); }

    bool armed() const { return histogram_ != nullptr; }

    // Raises sub-counter `index` (0..10); a wrap marks the timer.
    void add(std::size_t index, std::uint64_t amount) {
        if (index >= receive_sub_counter_count) return;
        std::uint64_t& counter = sub_counters_[index];
        if (__builtin_add_overflow(counter, amount, &counter)) sub_counters_overflowed_ = true;
    }
    const OutcomeBlock& sub_counters() const { return sub_counters_; }

    std::optional<ElapsedTime> finish(PhaseOutcome outcome) {
        if (!armed()) return std::nullopt;
        return finish_at(outcome, std::chrono::steady_clock::now());
    }
    std::optional<ElapsedTime> finish_at(PhaseOutcome outcome, MonotonicInstant now) {
        if (!armed()) return std::nullopt;
        ElapsedTime elapsed = ElapsedTime::between(start_, now);
        histogram_->record(outcome, elapsed, sub_counters_, sub_counters_overflowed_);
        histogram_ = nullptr;
        return elapsed;
    }

private:
    ReceiveHistogram* histogram_;
    MonotonicInstant start_;
    OutcomeBlock sub_counters_{};
    bool sub_counters_overflowed_ = false;
};

}  // namespace korvane::relay::metrics
