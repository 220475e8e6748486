/*
 * Polls a condition between yields, for at most about ten seconds.
 */
#include "support/runtime_test_support.hpp"

#include <chrono>

namespace korvane::platform::runtime::testing {

Task<bool> until(std::function<bool()> condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        if (condition()) co_return true;
        co_await yield_now();
    }
    // Checks once more, since the condition may have come true during the last yield.
    co_return condition();
}

}  // namespace korvane::platform::runtime::testing
