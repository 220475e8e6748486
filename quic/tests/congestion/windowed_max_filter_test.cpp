#include <gtest/gtest.h>

#include <vector>

#include "quic/congestion/windowed_max_filter.hpp"

namespace korvane::quic {
namespace {

struct Expect {
    std::uint64_t value, time;
};

void expect_samples(const WindowedMaxFilter& f, Expect best, Expect second, Expect third) {
    EXPECT_EQ(f.best().value, best.value);
    EXPECT_EQ(f.best().time, best.time);
    EXPECT_EQ(f.second().value, second.value);
    EXPECT_EQ(f.second().time, second.time);
    EXPECT_EQ(f.third().value, third.value);
    EXPECT_EQ(f.third().time, third.time);
}

TEST(WindowedMaxFilter, EmptyFilterTakesFirstSample) {
    WindowedMaxFilter f(10);
    EXPECT_EQ(f.best_value(), 0u);
    update_windowed_max(f, 5, 42);
    expect_samples(f, {42, 5}, {42, 5}, {42, 5});
}

TEST(WindowedMaxFilter, WorkedSequences) {
    WindowedMaxFilter f(10);
    update_windowed_max(f, 0, 100);
    update_windowed_max(f, 3, 80);  // quarter rule
    expect_samples(f, {100, 0}, {80, 3}, {80, 3});
    update_windowed_max(f, 6, 70);  // half rule
    expect_samples(f, {100, 0}, {80, 3}, {70, 6});
    update_windowed_max(f, 11, 60);  // window passed
    expect_samples(f, {80, 3}, {70, 6}, {60, 11});
    EXPECT_EQ(f.best_value(), 80u);

    WindowedMaxFilter g(10);
    update_windowed_max(g, 0, 100);
    update_windowed_max(g, 2, 80);  // 2 is not beyond a quarter window
    expect_samples(g, {100, 0}, {100, 0}, {100, 0});
    update_windowed_max(g, 4, 100);  // equal value resets to the later time
    expect_samples(g, {100, 4}, {100, 4}, {100, 4});
    update_windowed_max(g, 29, 50);  // third older than the window
    expect_samples(g, {50, 29}, {50, 29}, {50, 29});
}

TEST(WindowedMaxFilter, ShiftsTwiceWhenSecondAlsoExpired) {
    WindowedMaxFilter f(10);
    update_windowed_max(f, 0, 100);
    update_windowed_max(f, 3, 90);  // second = third = 90@3
    update_windowed_max(f, 9, 80);  // third = 80@9 by the half rule
    update_windowed_max(f, 14, 70);
    expect_samples(f, {80, 9}, {70, 14}, {70, 14});
}

TEST(WindowedMaxFilter, WindowOfOneAndCounterGoingBack) {
    WindowedMaxFilter f(1);
    update_windowed_max(f, 7, 100);
    update_windowed_max(f, 8, 60);
    expect_samples(f, {100, 7}, {60, 8}, {60, 8});

    WindowedMaxFilter g(10);
    update_windowed_max(g, 50, 100);
    update_windowed_max(g, 10, 90);  // earlier counter: ages are 0, nothing expires
    EXPECT_EQ(g.best_value(), 100u);
    EXPECT_EQ(g.best().time, 50u);
}

// Against a brute-force maximum over the window for a monotonic counter:
// the filter's best is never above the true maximum of the last window and
// always at least the newest sample.
TEST(WindowedMaxFilter, NeverExceedsTrueWindowMaximum) {
    std::uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return seed >> 33;
    };
    for (std::uint64_t window : {1u, 4u, 10u}) {
        WindowedMaxFilter f(window);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> history;
        std::uint64_t t = 0;
        for (int i = 0; i < 2000; ++i) {
            t += next() % 3;
            const std::uint64_t v = next() % 1000;
            update_windowed_max(f, t, v);
            history.emplace_back(t, v);
            std::uint64_t true_max = 0;
            for (auto [ht, hv] : history) {
                if (t - ht <= window) {
                    true_max = std::max(true_max, hv);
                }
            }
            EXPECT_GE(f.best_value(), v);
            EXPECT_LE(f.best_value(), true_max);
            EXPECT_GE(f.best().value, f.second().value);
            EXPECT_GE(f.second().value, f.third().value);
        }
    }
}

}  // namespace
}  // namespace korvane::quic
