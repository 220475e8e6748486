// Lets other threads wait for a condition on state that only a loop thread
// touches: the loop's owner reports every finished round of work, and a
// waiter checks its condition again (on the loop thread, through
// `EventLoop::call`) after each one until it holds or time runs out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace korvane::testbed::net {

class RoundWaiter {
public:
    // Loop thread: a round of work is done.
    void round_completed() {
        {
            std::lock_guard lock(mutex_);
            ++rounds_;
        }
        done_.notify_all();
    }

    // True once `check` holds; false when `deadline` passed first (after a
    // last check).
    bool wait_until(const std::function<bool()>& check, std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = rounds_;
            }
            if (check()) {
                return true;
            }
            std::unique_lock lock(mutex_);
            if (!done_.wait_until(lock, deadline, [this, seen] { return rounds_ != seen; })) {
                lock.unlock();
                return check();
            }
        }
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::uint64_t rounds_ = 0;
};

}  // namespace korvane::testbed::net
