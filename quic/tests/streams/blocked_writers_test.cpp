// The blocked-writer index against a plain model: membership, queue order,
// both weight totals, head pops that keep membership and tail takes that
// do not.
#include "quic/streams/blocked_writers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>

namespace korvane::quic::streams {
namespace {

// Runs 5000 random operations on the index and repeats them on a map of weights and a list of
// queued ids, then compares size, both totals and the head after each step. The fixed seed makes a
// failure repeat exactly. With only 24 ids in play, repeated inserts and removals of absent ids
// come up often.
TEST(BlockedWriterIndex, MatchesAPlainModel) {
    std::mt19937_64 rng(11);
    BlockedWriterIndex index;
    std::map<std::uint64_t, std::uint8_t> members;  // id -> weight
    std::list<std::uint64_t> queue;
    for (int step = 0; step < 5000; ++step) {
        const std::uint64_t id = rng() % 24;
        switch (rng() % 4) {
            case 0: {
                const auto weight = static_cast<std::uint8_t>(rng() % 2);
                index.insert(id, weight);
                // Inserting a queued id replaces its weight but keeps its place in the queue. An
                // id popped from the head earlier goes in again at the back.
                const bool queued = std::find(queue.begin(), queue.end(), id) != queue.end();
                if (!queued) queue.push_back(id);
                members[id] = weight;
                break;
            }
            case 1:
                index.remove(id);
                members.erase(id);
                queue.remove(id);
                break;
            case 2: {
                const auto head = index.pop_head();
                ASSERT_EQ(head.has_value(), !queue.empty());
                if (head) {
                    EXPECT_EQ(*head, queue.front());
                    queue.pop_front();
                    // The pop leaves the member in place, so its weight stays in total_weight()
                    // and leaves only queued_weight().
                    EXPECT_TRUE(index.contains(*head));
                }
                break;
            }
            default: {
                const auto tail = index.take_tail();
                ASSERT_EQ(tail.has_value(), !queue.empty());
                if (tail) {
                    EXPECT_EQ(*tail, queue.back());
                    queue.pop_back();
                    members.erase(*tail);
                    EXPECT_FALSE(index.contains(*tail));
                }
                break;
            }
        }
        // Summed afresh at each step, so a running total that drifts is caught at the operation
        // that moved it.
        std::uint64_t total = 0;
        std::uint64_t queued_total = 0;
        for (const auto& [m, w] : members) {
            total += w;
            if (std::find(queue.begin(), queue.end(), m) != queue.end()) queued_total += w;
        }
        ASSERT_EQ(index.size(), members.size());
        ASSERT_EQ(index.total_weight(), total);
        ASSERT_EQ(index.queued_weight(), queued_total);
        ASSERT_EQ(index.head(), queue.empty() ? std::nullopt : std::optional<std::uint64_t>(queue.front()));
    }
    index.clear();
    EXPECT_TRUE(index.queue_empty());
    EXPECT_EQ(index.total_weight(), 0u);
}

}  // namespace
}  // namespace korvane::quic::streams
