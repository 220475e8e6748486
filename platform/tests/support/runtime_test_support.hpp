// Helpers for driving the runtime step by step in tests.
#pragma once

#include "runtime/runtime.hpp"

#include <functional>

namespace korvane::platform::runtime::testing {

// Yields until `condition` holds, at most `rounds` times; returns whether it
// held. For waiting until another task has reached a wait point.
Task<bool> until(std::function<bool()> condition, int rounds = 1000);

}  // namespace korvane::platform::runtime::testing
