#include "support/runtime_test_support.hpp"

namespace korvane::platform::runtime::testing {

Task<bool> until(std::function<bool()> condition, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (condition()) co_return true;
    co_await yield_now();
  }
  co_return condition();
}

}  // namespace korvane::platform::runtime::testing
