// Time for the runtime's tasks: a clock interface with the system's monotonic
// clock and a manual clock that tests advance by hand, and the sleep,
// deadline and time-out waits built on it. Code that waits takes its clock
// from its caller, so a time-out of minutes is tested without sleeping.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::platform::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock;
class ManualClock;

namespace detail {

// Whether a manual clock reached a deadline; under the clock's mutex.
struct ManualAlarmReady {
    const ManualClock* clock;
    Instant deadline;
    std::optional<Wake> operator()() const;
};

// A deadline as a source of `first_of`: on the manual clock a node in its
// sleeper list, on the system clock a timer of the waiting task's executor,
// on any other clock its `alarm_until` as a spawned task.
class AlarmSource {
public:
    AlarmSource(Clock& clock, Instant deadline) : clock_(&clock), deadline_(deadline) {}
    AlarmSource(AlarmSource&& other) noexcept : clock_(other.clock_), deadline_(other.deadline_) {}
    AlarmSource(const AlarmSource&) = delete;
    AlarmSource& operator=(const AlarmSource&) = delete;

    bool arm(const WaitArm& arm);
    void disarm();
    bool fired();
    void won() {}
    void give_back() {}

private:
    using Manual = QueueSource<Wake, ManualAlarmReady, NothingToGiveBack>;
    Clock* clock_;
    Instant deadline_;
    bool timer_fired_ = false;
    // One of them once armed, by the kind of clock.
    std::variant<std::monostate, Manual, asio::steady_timer, TaskSource<bool>> armed_;
};

}  // namespace detail

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Completes once `now() >= deadline`; at once when it already is.
    virtual Task<void> sleep_until(Instant deadline) = 0;
    Task<void> sleep(Duration duration);
    // The same wait as the losing side of a race: true once the deadline is
    // reached, false when the waiting task was cancelled first. Unlike
    // `sleep_until` a cancellation is an answer here, not an exception, so
    // a deadline that the work beats costs no throw.
    virtual Task<bool> alarm_until(Instant deadline);
    // The deadline as a source of `first_of`; the clock must outlive the wait.
    detail::AlarmSource alarm_source(Instant deadline) { return detail::AlarmSource(*this, deadline); }
};

// The system's monotonic clock, waited on with Asio timers.
class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    Task<void> sleep_until(Instant deadline) override;
    Task<bool> alarm_until(Instant deadline) override;
};

std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to. Sleepers whose deadline is reached
// by `advance` are woken in deadline order.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
public:
    static std::shared_ptr<ManualClock> create();

    Instant now() const override;
    Task<void> sleep_until(Instant deadline) override;
    void advance(Duration duration);
    // Tasks currently asleep on this clock.
    std::size_t sleepers() const;
    // The earliest deadline a task sleeps until, if any: where a test that
    // drives time by hand moves the clock next.
    std::optional<Instant> next_wake() const;
    // Every deadline a task sleeps until, earliest first: which waits are
    // still pending, where a count alone cannot tell one from another.
    std::vector<Instant> wakes() const;

private:
    friend struct detail::ManualAlarmReady;
    friend class detail::AlarmSource;
    ManualClock();
    std::uint64_t ticks(Instant t) const;

    mutable std::mutex mutex_;
    Instant start_;
    Instant now_;
    detail::WaitQueue<detail::Wake> sleepers_;
};

// The wait ran out of time before the awaited work completed.
struct Elapsed {
    static constexpr std::string_view message() { return "deadline has elapsed"; }
    friend bool operator==(const Elapsed&, const Elapsed&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Elapsed&) { return out << message(); }
};

template <class T>
using TimeoutResult = std::expected<SelectValue<T>, Elapsed>;

// Runs `work` until `at`; the work is cancelled if the deadline comes first.
// When both are ready together the work's result wins. `clock` must outlive
// the wait.
template <class T>
Task<TimeoutResult<T>> deadline(Clock& clock, Instant at, Task<T> work) {
    auto result = co_await select(std::move(work), clock.alarm_until(at));
    if (result.index() == 1) {
        // The alarm answered a cancellation of this wait itself.
        if (!std::get<1>(result)) detail::throw_cancelled();
        co_return std::unexpected(Elapsed{});
    }
    co_return std::move(std::get<0>(result));
}

template <class T>
Task<TimeoutResult<T>> timeout(Clock& clock, Duration limit, Task<T> work) {
    return deadline(clock, clock.now() + limit, std::move(work));
}

}  // namespace korvane::platform::runtime
