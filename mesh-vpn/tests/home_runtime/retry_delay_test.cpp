/*
 * Checks a function that returns the delay it was given and overwrites its argument with twice
 * that delay, capped at 60 seconds. Single rows come first, then a chain of calls on one variable.
 */
#include "mesh_vpn/home_runtime/retry_delay.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvane::mesh_vpn::home_runtime {
namespace {

TEST(DoubleRetryDelay, HandsOutTheStoredDelayAndStoresItsCappedDouble) {
    const struct {
        RetryDelay stored;
        RetryDelay next;
    } rows[] = {
        {{0, 750'000'000}, {1, 500'000'000}},  // nanoseconds carry into seconds
        {{0, 0}, {0, 0}},
        {{1, 0}, {2, 0}},
        {{30, 0}, {60, 0}},
        {{29, 999'999'999}, {59, 999'999'998}},
        {{30, 1}, {60, 0}},  // just above 60 s
        {{40, 0}, {60, 0}},
        {{60, 0}, {60, 0}},
        {{UINT64_MAX / 2, 999'999'999}, {60, 0}},  // the carry overflows
        {{UINT64_MAX, 0}, {60, 0}},
    };
    for (const auto& row : rows) {
        // The call writes through its argument, so each row works on a copy and the const row
        // still holds the old value to compare with.
        RetryDelay stored = row.stored;
        EXPECT_EQ(double_retry_delay(stored), row.stored) << row.stored.seconds << "." << row.stored.nanoseconds;
        EXPECT_EQ(stored, row.next) << row.stored.seconds << "." << row.stored.nanoseconds;
    }
}

TEST(DoubleRetryDelay, SuccessiveWaitsDoubleUpToTheCap) {
    // All calls share this variable: six doublings take 0.75 s to 48 s, and the next stores 60 s
    // instead of 96 s.
    RetryDelay stored{0, 750'000'000};
    const RetryDelay waits[] = {{0, 750'000'000}, {1, 500'000'000}, {3, 0},  {6, 0}, {12, 0},
                                {24, 0},          {48, 0},          {60, 0}, {60, 0}};
    for (const RetryDelay& wait : waits)
        EXPECT_EQ(double_retry_delay(stored), wait);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
