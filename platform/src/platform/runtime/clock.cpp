/*
 * Implements waiting on three kinds of clock behind one interface. System waits run on an Asio
 * timer made on the waiting coroutine's executor, while manual waits park in a queue ordered by
 * deadline until advance moves the time and wakes those due. AlarmSource picks its mechanism from
 * the clock's dynamic type when armed, and its later calls follow whichever variant alternative
 * was filled. The manual clock's time and sleeper queue share one mutex, so checking the time and
 * joining the queue cannot straddle an advance.
 */
#include "platform/runtime/clock.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::platform::runtime {

// Not a coroutine: the deadline is fixed when sleep is called, so time passing before the returned
// task is awaited counts towards the duration.
Task<void> Clock::sleep(Duration duration) {
    return sleep_until(now() + duration);
}

namespace {

// How a sleep on a timer was cancelled; the first cancellation decides.
enum class SleepCancel { none, aborted, lost };

// Waits on `timer` for `handler`, which is let go rather than completed when
// the wait is cancelled to end a select's losing branch (see
// `detail::ending_lost_branches`); `cancel` lives in the waiting frame.
template <class Handler>
void wait_or_drop(asio::steady_timer& timer, SleepCancel& cancel, Handler handler) {
    // Slot and executor are read from the handler before it is moved into the timer's completion
    // below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    if (slot.is_connected()) {
        slot.assign([&timer, &cancel](asio::cancellation_type) {
            if (cancel != SleepCancel::none) return;
            // The flag is read at the moment of cancellation, because the timer's handler runs
            // later, when the flag may have changed.
            cancel = detail::ending_lost_branches ? SleepCancel::lost : SleepCancel::aborted;
            timer.cancel();
        });
    }
    timer.async_wait(
        asio::bind_executor(executor, [handler = std::move(handler), slot, &cancel](std::error_code error) mutable {
            // Cleared before the handler resumes the coroutine, since the slot's callback refers
            // to the timer and flag in that frame.
            if (slot.is_connected()) slot.clear();
            // Returning destroys the handler uncalled, even if the timer had already expired, so a
            // lost branch ends without an exception being thrown.
            if (cancel == SleepCancel::lost) return;
            std::move(handler)(error);
        }));
}

}  // namespace

Task<void> SystemClock::sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    SleepCancel cancel = SleepCancel::none;
    auto initiate = [&timer, &cancel](auto handler) { wait_or_drop(timer, cancel, std::move(handler)); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

// Fallback for clocks without their own override: only an aborted wait becomes false, and other
// errors still reach the caller.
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
    // The error goes into a variable instead of being thrown, so a cancelled alarm returns false
    // without unwinding.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<ManualClock> ManualClock::create() {
    // The constructor is private, which rules out make_shared; handing the object to a shared_ptr
    // here is also what makes shared_from_this work in the waits.
    return std::shared_ptr<ManualClock>(new ManualClock());
}

ManualClock::ManualClock() : start_(std::chrono::steady_clock::now()), now_(start_) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Nanoseconds since the clock's start, used as the queue's sort key. A deadline 5 ms after the
// start gives 5000000; one at or before it gives 0 rather than wrapping round as unsigned.
std::uint64_t ManualClock::ticks(Instant t) const {
    if (t <= start_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count());
}

Task<void> ManualClock::sleep_until(Instant deadline) {
    // Keeps the clock alive for as long as a task sleeps on it.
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
    // Runs under the same lock as the change of time, so a sleeper either sees the new time or is
    // already queued to be woken.
    sleepers_.wake_due(ticks(now_), detail::Wake{});
}

std::optional<Instant> ManualClock::next_wake() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> at = sleepers_.smallest_amount();
    if (!at) return std::nullopt;
    // Turns the queue's key back into a time point, the inverse of ticks.
    return start_ + std::chrono::nanoseconds(*at);
}

std::vector<Instant> ManualClock::wakes() const {
    std::lock_guard lock(mutex_);
    std::vector<Instant> out;
    for (const std::uint64_t at : sleepers_.amounts())
        out.push_back(start_ + std::chrono::nanoseconds(at));
    return out;
}

namespace detail {

std::optional<Wake> ManualAlarmReady::operator()() const {
    if (clock->now_ >= deadline) return Wake{};
    return std::nullopt;
}

// Returns true when the deadline has already passed and nothing needs waiting for; false means
// that a later fire will report it.
bool AlarmSource::arm(const WaitArm& arm) {
    if (auto* manual = dynamic_cast<ManualClock*>(clock_)) {
        Manual& source =
            armed_.emplace<Manual>(ParkSite<Wake>{manual->shared_from_this(), &manual->mutex_, &manual->sleepers_},
                                   ManualAlarmReady{manual, deadline_}, NothingToGiveBack{}, manual->ticks(deadline_));
        return source.arm(arm);
    }
    if (dynamic_cast<SystemClock*>(clock_)) {
        // An expired deadline skips the timer, leaving the variant empty, so fired answers from
        // the flag alone.
        if (std::chrono::steady_clock::now() >= deadline_) {
            timer_fired_ = true;
            return true;
        }
        auto& timer = armed_.emplace<asio::steady_timer>(arm.executor, deadline_);
        // On the waiting task's strand; the handler holds the wait's state.
        timer.async_wait([core = arm.core, this, index = arm.index](std::error_code error) {
            // A cancelled timer reports an error here and must not count as the deadline being
            // reached.
            if (error) return;
            // Set before fire, so whoever acts on the wake already finds the source fired.
            timer_fired_ = true;
            core->fire(index);
        });
        return false;
    }
    return armed_.emplace<TaskSource<bool>>(clock_->alarm_until(deadline_)).arm(arm);
}

// At most one alternative matches; with an empty variant all three tests fail and nothing happens.
void AlarmSource::disarm() {
    if (auto* manual = std::get_if<Manual>(&armed_)) manual->disarm();
    if (auto* timer = std::get_if<asio::steady_timer>(&armed_)) timer->cancel();
    if (auto* task = std::get_if<TaskSource<bool>>(&armed_)) task->disarm();
}

bool AlarmSource::fired() {
    if (auto* manual = std::get_if<Manual>(&armed_)) return manual->fired();
    if (auto* task = std::get_if<TaskSource<bool>>(&armed_)) return task->fired();
    return timer_fired_;
}

}  // namespace detail

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

}  // namespace korvane::platform::runtime
