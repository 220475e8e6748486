// One deadline raced again and again: the waits of one read under one time
// limit, each a `first_of` of the data and the deadline. On the system clock
// the first wait starts one timer of the waiting task's executor for all of
// them, which goes with the alarm; a clock's `alarm_source` per wait starts
// and cancels a timer each time, and each cancellation is a completion the
// executor runs. On any other clock each wait is an `alarm_source` of its
// own. Once the deadline has passed, every wait on the alarm is ready at
// once.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/notify.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace korvane::platform::runtime {

class Alarm;

namespace detail {

// One wait on an `Alarm`, as a source of `first_of`.
class AlarmWaitSource {
public:
    using TimerSource = decltype(std::declval<const Notify&>().notified_source());

    explicit AlarmWaitSource(AlarmSource source) : source_(std::in_place_type<AlarmSource>, std::move(source)) {}
    AlarmWaitSource(Alarm& alarm, TimerSource source)
        : alarm_(&alarm), source_(std::in_place_type<TimerSource>, std::move(source)) {}

    bool arm(const WaitArm& arm);
    void disarm();
    bool fired();
    void won();
    void give_back();

private:
    // The system clock's alarm, whose timer the first wait starts.
    Alarm* alarm_ = nullptr;
    // The deadline had passed when the wait began.
    bool passed_ = false;
    std::variant<AlarmSource, TimerSource> source_;
};

}  // namespace detail

class Alarm {
public:
    // `clock` must outlive the alarm.
    Alarm(Clock& clock, Instant deadline);
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // The deadline as a source of `first_of`: fires once it has passed.
    detail::AlarmWaitSource source();

private:
    friend class detail::AlarmWaitSource;
    // The system clock's timer and what it notifies when it expires, made
    // by the first wait in one block of the wake pool: a read that never
    // waits makes none, and the alarm stays small in the frame of the
    // coroutine that holds it.
    struct Timer {
        Notify reached;
        std::optional<asio::steady_timer> timer;
    };
    // Starts the timer, on the first wait's executor; once.
    void start(const asio::any_io_executor& executor);

    Clock* clock_;
    Instant deadline_;
    bool system_clock_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace korvane::platform::runtime
