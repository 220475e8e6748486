/*
 * Lets many waits share one deadline. On the system clock they share a timer that notifies them;
 * on another clock each wait forwards to a source made by that clock.
 */
#include "platform/runtime/alarm.hpp"

#include "platform/runtime/pooled.hpp"

#include <chrono>
#include <system_error>

namespace korvane::platform::runtime {

Alarm::Alarm(Clock& clock, Instant deadline)
    : clock_(&clock), deadline_(deadline), system_clock_(dynamic_cast<SystemClock*>(&clock) != nullptr) {}

detail::AlarmWaitSource Alarm::source() {
    if (!system_clock_) return detail::AlarmWaitSource(clock_->alarm_source(deadline_));
    if (!timer_) timer_ = make_pooled_shared<Timer>();
    return detail::AlarmWaitSource(*this, timer_->reached.notified_source());
}

void Alarm::start(const asio::any_io_executor& executor) {
    // Later waits find the timer running and leave it alone. The Timer block must exist already,
    // which source() sees to.
    if (timer_->timer) return;
    timer_->timer.emplace(executor, deadline_);
    // The handler holds the notifier, not the alarm: a cancelled timer's
    // handler, and one that expired just before the alarm went, still runs
    // once the alarm is gone.
    timer_->timer->async_wait([reached = timer_->reached](std::error_code error) mutable {
        if (!error) reached.notify_one();
    });
}

namespace detail {

bool AlarmWaitSource::arm(const WaitArm& arm) {
    if (auto* timer = std::get_if<TimerSource>(&source_)) {
        // The timer expires just once, so later waits rely on this clock check rather than on
        // another notification.
        if (std::chrono::steady_clock::now() >= alarm_->deadline_) {
            passed_ = true;
            return true;
        }
        alarm_->start(arm.executor);
        return timer->arm(arm);
    }
    return std::get<AlarmSource>(source_).arm(arm);
}

void AlarmWaitSource::disarm() {
    // When passed_ is set, arm returned before arming the inner source, so this and the methods
    // below leave that source untouched.
    if (!passed_) std::visit([](auto& source) { source.disarm(); }, source_);
}

bool AlarmWaitSource::fired() {
    return passed_ || std::visit([](auto& source) { return source.fired(); }, source_);
}

void AlarmWaitSource::won() {
    if (!passed_) std::visit([](auto& source) { source.won(); }, source_);
}

void AlarmWaitSource::give_back() {
    if (!passed_) std::visit([](auto& source) { source.give_back(); }, source_);
}

}  // namespace detail

}  // namespace korvane::platform::runtime
