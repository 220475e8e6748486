#include "quic/coding/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace korvane::quic {
namespace {

// Pushes and pops in random runs, so the ring wraps and grows with items
// on both sides of its end; the order is always first in, first out, and a
// popped item is released at once.
TEST(RingQueue, KeepsOrderAcrossWrapsAndGrowth) {
    std::mt19937 rng(3);
    RingQueue<std::shared_ptr<int>> ring;
    std::deque<int> model;
    auto tracked = std::make_shared<int>(-1);
    ring.push_back(tracked);
    model.push_back(-1);
    int next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (rng() % 3 != 0 || model.empty()) {
            ring.emplace_back(std::make_shared<int>(next));
            model.push_back(next++);
        } else {
            ASSERT_EQ(*ring.front(), model.front());
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        if (model.empty() || model.front() != -1) {
            ASSERT_EQ(tracked.use_count(), 1);
        }
    }
    ring.clear();
    EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace korvane::quic
