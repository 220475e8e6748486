// Test helper: waiting for what another thread, a process or the kernel
// makes true, by asking again at a fixed interval until a limit. The tests
// that poll a condition share it. Header only.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::test_support {

// Whether `done` holds within `limit`, asked every `interval`. A question
// that runs a tool wants a longer interval than the default.
template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace korvane::test_support
