#include "platform/runtime/clock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::platform::runtime {

Task<void> Clock::sleep(Duration duration) {
    return sleep_until(now() + duration);
}

Task<void> SystemClock::sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> Clock::alarm_until(Instant deadline) {
    try {
        co_await sleep_until(deadline);
    } catch (const std::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        co_return false;
    }
    co_return true;
}

Task<bool> SystemClock::alarm_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<ManualClock> ManualClock::create() {
    return std::shared_ptr<ManualClock>(new ManualClock());
}

ManualClock::ManualClock() : start_(std::chrono::steady_clock::now()), now_(start_) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::uint64_t ManualClock::ticks(Instant t) const {
    if (t <= start_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count());
}

Task<void> ManualClock::sleep_until(Instant deadline) {
    auto self = shared_from_this();
    std::uint64_t at = ticks(deadline);
    auto parked = detail::park<detail::Wake>(
        detail::ParkSite<detail::Wake>{self, &mutex_, &sleepers_},
        [this, deadline]() -> std::optional<detail::Wake> {
            if (now_ >= deadline) return detail::Wake{};
            return std::nullopt;
        },
        [] {}, at);
    co_await std::move(parked);
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    sleepers_.wake_due(ticks(now_), detail::Wake{});
}

std::optional<Instant> ManualClock::next_wake() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> at = sleepers_.smallest_amount();
    if (!at) return std::nullopt;
    return start_ + std::chrono::nanoseconds(*at);
}

std::vector<Instant> ManualClock::wakes() const {
    std::lock_guard lock(mutex_);
    std::vector<Instant> out;
    for (const std::uint64_t at : sleepers_.amounts())
        out.push_back(start_ + std::chrono::nanoseconds(at));
    return out;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

}  // namespace korvane::platform::runtime
