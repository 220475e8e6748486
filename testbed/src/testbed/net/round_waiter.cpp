/*
 * Checks a condition on the loop thread and, while it does not hold, lists a waiter that
 * `round_completed` wakes through a promise; since the check and the insertion share one
 * `loop.call`, no round can slip between them.
 */
#include "testbed/net/round_waiter.hpp"

namespace korvane::testbed::net {

bool RoundWaiter::wait_until(EventLoop& loop, const std::function<bool()>& condition,
                             std::chrono::steady_clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>();
    waiter->condition = &condition;
    auto held = waiter->held.get_future();
    const bool at_once = loop.call([&] {
        if (condition()) {
            return true;
        }
        waiters_.push_back(waiter);
        return false;
    });
    if (at_once) {
        return true;
    }
    if (held.wait_until(deadline) == std::future_status::ready) {
        return true;
    }
    // Gone from the list before `condition` goes out of scope.
    return loop.call([&] {
        waiters_.remove(waiter);
        // A round may have fulfilled the wait between the time-out and this call, so `fired`
        // decides.
        return waiter->fired;
    });
}

void RoundWaiter::round_completed() {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if ((*(*it)->condition)()) {
            (*it)->fired = true;
            (*it)->held.set_value();
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace korvane::testbed::net
