// Wakes tasks that wait for "something changed" without carrying a value.
// `notify_one` wakes the longest waiter, or stores one permit for the next
// wait when none is waiting; `notify_waiters` wakes everyone waiting now and
// stores nothing. `try_notified` takes a stored permit without waiting, so a
// loop that looks before it waits needs no suspension when one is there.
// Copies share one notifier.
//
// A task that first looks at some state and then waits for its change takes
// a `subscribe()` before it looks: the subscription counts as waiting from
// that moment, so a `notify_waiters` between the look and the wait is not
// lost.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/pooled.hpp"
#include "platform/runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::platform::runtime {

class Notify {
    struct State;

    // Takes a stored wake-up, or sees a `notify_waiters` since `wave`.
    struct Ready {
        State* state;
        std::optional<std::uint64_t> wave;
        std::optional<bool> operator()() const {
            if (wave && *wave != state->waves) return false;
            if (!state->permit) return std::nullopt;
            state->permit = false;
            return true;
        }
    };
    // A source that took the one stored wake-up and lost passes it on.
    struct PassOn {
        std::shared_ptr<State> state;
        void operator()(bool by_permit) const {
            if (by_permit) state->notify_one();
        }
    };
    using Source = detail::QueueSource<bool, Ready, PassOn>;
    Source source_after(std::optional<std::uint64_t> wave) const {
        return Source(detail::ParkSite<bool>{state_, &state_->mutex, &state_->waiters}, Ready{state_.get(), wave},
                      PassOn{state_});
    }

public:
    // The state comes from the wake pool: a notifier made per stream or
    // per wait is let go on whichever thread holds it last.
    Notify() : state_(make_pooled_shared<State>()) {}

    void notify_one() { state_->notify_one(); }

    void notify_waiters() {
        std::lock_guard lock(state_->mutex);
        ++state_->waves;
        state_->waiters.wake_all(false);
    }

    Task<void> notified() { return wait_after(std::nullopt); }
    // The same wait as a source of `first_of`.
    Source notified_source() const { return source_after(std::nullopt); }

    // The stored `notify_one` permit, taken: false when none is stored.
    bool try_notified() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->permit, false);
    }

    // A wait that began when it was made (see above).
    class Subscription;
    Subscription subscribe() const;

private:
    // Waits for a stored or new `notify_one`, or, given the count of
    // `notify_waiters` calls seen at subscription, for one more.
    Task<void> wait_after(std::optional<std::uint64_t> wave) const {
        auto state = state_;
        auto parked = detail::park<bool>(detail::ParkSite<bool>{state, &state->mutex, &state->waiters},
                                         [&state, wave]() -> std::optional<bool> {
                                             if (wave && *wave != state->waves) return false;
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

    struct State {
        std::mutex mutex;
        bool permit = false;
        std::uint64_t waves = 0;  // `notify_waiters` calls so far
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

// Its `wait()` completes at the first `notify_waiters` since `subscribe()`,
// or like `notified()` on a `notify_one`.
class Notify::Subscription {
public:
    Task<void> wait() const { return notify_.wait_after(wave_); }
    // The same wait as a source of `first_of`.
    Notify::Source source() const { return notify_.source_after(wave_); }

private:
    friend class Notify;
    Subscription(Notify notify, std::uint64_t wave) : notify_(std::move(notify)), wave_(wave) {}
    Notify notify_;
    std::uint64_t wave_;
};

inline Notify::Subscription Notify::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Subscription(*this, state_->waves);
}

}  // namespace korvane::platform::runtime
