// Wakes tasks that wait for "something changed" without carrying a value.
// `notify_one` wakes the longest waiter, or stores one permit for the next
// wait when none is waiting; `notify_waiters` wakes everyone waiting now and
// stores nothing. Copies share one notifier.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/task.hpp"

#include <memory>
#include <mutex>

namespace korvane::platform::runtime {

class Notify {
public:
    Notify() : state_(std::make_shared<State>()) {}

    void notify_one() { state_->notify_one(); }

    void notify_waiters() {
        std::lock_guard lock(state_->mutex);
        state_->waiters.wake_all(false);
    }

    Task<void> notified() {
        auto state = state_;
        auto parked = detail::park<bool>(detail::ParkSite<bool>{state, &state->mutex, &state->waiters},
                                         [&state]() -> std::optional<bool> {
                                             if (!state->permit) return std::nullopt;
                                             state->permit = false;
                                             return true;
                                         });
        bool by_permit = co_await std::move(parked);
        auto cancel_state = co_await asio::this_coro::cancellation_state;
        if (detail::stop_requested(cancel_state)) {
            // Cancelled just after taking the one stored wake-up: pass it on.
            if (by_permit) state->notify_one();
            detail::throw_cancelled();
        }
    }

private:
    struct State {
        std::mutex mutex;
        bool permit = false;
        // true: this waiter consumed a `notify_one`.
        detail::WaitQueue<bool> waiters;

        void notify_one() {
            std::lock_guard lock(mutex);
            if (waiters.empty())
                permit = true;
            else
                waiters.wake_front(true);
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::runtime
