// Lets other threads wait for a condition on state that only a loop thread
// touches, without polling: the condition is checked on the loop thread
// when the wait begins and after every later round of the loop's work, and
// the waiting thread sleeps until it holds or time runs out.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>

#include "testbed/net/event_loop.hpp"

namespace korvane::testbed::net {

class RoundWaiter {
public:
    // Any thread but the loop's: true once `condition` holds, false when
    // `deadline` passed first.
    bool wait_until(EventLoop& loop, const std::function<bool()>& condition,
                    std::chrono::steady_clock::time_point deadline);
    // Loop thread, after every round: wakes the waiters whose condition holds.
    void round_completed();

private:
    struct Waiter {
        const std::function<bool()>* condition = nullptr;
        std::promise<void> held;
        bool fired = false;
    };
    std::list<std::shared_ptr<Waiter>> waiters_;  // loop thread only
};

}  // namespace korvane::testbed::net
