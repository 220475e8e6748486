// Counts running tasks so that their owner can stop and then wait for the
// last of them, wherever they were spawned (a task set, a plain spawn): the
// owner closes the tracker, and `wait` completes once it is closed and no
// tracked task is left. A task counts from the moment it is wrapped by
// `track` until it ends, is aborted, or is dropped without ever running, so
// a task that tracks a child before it ends never lets the count touch zero
// in between. Closing only changes what `wait` waits for: tasks may still be
// tracked afterwards and are waited for too. Copies share one tracker.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace korvane::platform::runtime {

class TaskTracker {
    struct State;

public:
    TaskTracker();

    // One tracked task: the tracker counts it until the token goes.
    class Token {
    public:
        Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
        Token& operator=(Token&&) = delete;
        Token(const Token&) = delete;
        ~Token();

    private:
        friend class TaskTracker;
        explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Token token() const;

    // `task`, counted from this call until its frame is gone.
    template <class T>
    Task<T> track(Task<T> task) const {
        return run_tracked<T>(token(), std::move(task));
    }

    void close();
    bool is_closed() const;
    // Tasks tracked now.
    std::size_t size() const;

    // Completes once the tracker is closed and tracks no task. A cancelled
    // wait changes nothing.
    Task<void> wait() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::size_t tracked = 0;
        bool closed = false;
        detail::WaitQueue<detail::Wake> waiters;

        bool done() const { return closed && tracked == 0; }
    };

    template <class T>
    static Task<T> run_tracked([[maybe_unused]] Token token, Task<T> task) {
        // The token lives in this frame, so it goes whichever way the task ends.
        co_return co_await std::move(task);
    }

    std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::runtime
