// Helpers for driving the runtime step by step in tests.
#pragma once

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::platform::runtime::testing {

// Yields until `condition` holds, at most `rounds` times; returns whether it
// held. For waiting until another task has reached a wait point.
Task<bool> until(std::function<bool()> condition, int rounds = 1000);

// Runs the task that `body` returns on a fresh current-thread runtime and
// asserts that it ended with a value.
template <class F>
void run(F body) {
  Runtime rt(Runtime::current_thread());
  auto outcome = rt.block_on(body());
  ASSERT_TRUE(outcome) << outcome.error();
}

}  // namespace korvane::platform::runtime::testing
