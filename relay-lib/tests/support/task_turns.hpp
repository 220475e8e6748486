// Helpers for tests that run tasks on a current-thread runtime: a wait that
// lets the other tasks run until a condition holds, a number of turns for
// checking that something did not happen, and ASSERT_TRUE for coroutine
// bodies. Header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/runtime/runtime.hpp"

namespace korvane::relay::test {

// Lets other tasks run until `condition` holds (a bounded number of turns).
inline platform::runtime::Task<bool> settle(std::function<bool()> condition) {
    for (int turn = 0; turn < 100'000; ++turn) {
        if (condition()) co_return true;
        co_await platform::runtime::yield_now();
    }
    co_return condition();
}

// Lets other tasks run until `condition` holds, for at most `limit` of wall
// time: for waits on work that takes real time elsewhere (mining on the
// blocking pool, a relay on loopback).
inline platform::runtime::Task<bool> settle_within(std::function<bool()> condition,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) co_return true;
        co_await platform::runtime::yield_now();
    }
    co_return condition();
}

// Lets the other tasks of a current-thread runtime run for `turns` turns,
// for checking that something did not happen.
inline platform::runtime::Task<void> pass_turns(int turns) {
    for (int turn = 0; turn < turns; ++turn)
        co_await platform::runtime::yield_now();
}

}  // namespace korvane::relay::test

// ASSERT_TRUE for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(condition)                    \
    if (condition) {                                 \
    } else {                                         \
        ADD_FAILURE() << "Value of: " << #condition; \
        co_return;                                   \
    }
