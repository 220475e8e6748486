// Time for the runtime's tasks: a clock interface with the system's monotonic
// clock and a manual clock that tests advance by hand, and the sleep,
// deadline and time-out waits built on it. Code that waits takes its clock
// from its caller, so a time-out of minutes is tested without sleeping.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace korvane::platform::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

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
