// Helpers for driving the runtime step by step in tests.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::platform::runtime::testing {

// Yields until `condition` holds; returns whether it held. For waiting until
// another task has reached a wait point. The bound is generous wall time,
// not a count of yields: on a multi-thread runtime the other task's worker
// may be descheduled by a busy machine for many yields.
Task<bool> until(std::function<bool()> condition);

// Runs the task that `body` returns on a fresh current-thread runtime and
// asserts that it ended with a value.
template <class F>
void run(F body) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on(body());
    ASSERT_TRUE(outcome) << outcome.error();
}

}  // namespace korvane::platform::runtime::testing
