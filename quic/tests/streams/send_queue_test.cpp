// The stream send queue: priority, fairness, the retransmission class and
// removal by id, against the ordering rules.
#include "quic/streams/send_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace korvane::quic::streams {
namespace {

std::vector<std::uint64_t> drain(SendQueue& q) {
    std::vector<std::uint64_t> order;
    while (const auto e = q.choose())
        order.push_back(e->id);
    return order;
}

TEST(SendQueue, PriorityThenQueueingOrder) {
    SendQueue q;
    q.queue_fresh(4, 0, SendClass::Fresh);
    q.queue_fresh(8, -1, SendClass::Fresh);
    q.queue_fresh(12, 0, SendClass::Fresh);
    q.queue_fresh(16, INT32_MAX, SendClass::Fresh);
    q.queue_fresh(20, INT32_MIN, SendClass::Fresh);
    EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{16, 4, 12, 8, 20}));
}

TEST(SendQueue, RetransmissionClassWinsTies) {
    SendQueue q;
    q.queue_fresh(0, 0, SendClass::Fresh);
    q.queue_fresh(4, 0, SendClass::Fresh);
    q.push_pending(8, 0);                    // lost data
    q.push_pending(4, 0);                    // already queued: moves to the retransmission heap
    q.queue_fresh(12, 1, SendClass::Fresh);  // higher priority still wins
    EXPECT_EQ(drain(q), (std::vector<std::uint64_t>{12, 4, 8, 0}));
}

TEST(SendQueue, FairnessAlternatesEqualPriorities) {
    SendQueue q;
    q.queue_fresh(0, 0, SendClass::Fresh);
    q.queue_fresh(4, 0, SendClass::Fresh);
    std::vector<std::uint64_t> served;
    for (int i = 0; i < 6; ++i) {
        const auto e = q.choose();
        served.push_back(e->id);
        q.queue_fresh(e->id, 0, SendClass::Fresh);  // still has data: behind the others
    }
    EXPECT_EQ(served, (std::vector<std::uint64_t>{0, 4, 0, 4, 0, 4}));
}

TEST(SendQueue, WithoutFairnessOneStreamKeepsTheLinkUntilPreempted) {
    SendQueue q;
    q.queue_fresh(0, 0, SendClass::Fresh);
    q.queue_fresh(4, 0, SendClass::Fresh);
    std::vector<std::uint64_t> served;
    for (int i = 0; i < 3; ++i) {
        const auto e = q.choose();
        served.push_back(e->id);
        q.requeue_continuing(e->id, e->priority, SendClass::Fresh);
    }
    EXPECT_EQ(served, (std::vector<std::uint64_t>{0, 0, 0}));
    // An equal-priority retransmission preempts a fresh continuing stream,
    // which keeps its slot.
    q.push_pending(8, 0);
    EXPECT_EQ(q.choose()->id, 8u);
    EXPECT_EQ(q.choose()->id, 0u);
    // A retransmitting continuing stream is preempted only by higher priority.
    q.requeue_continuing(0, 0, SendClass::Retransmit);
    q.queue_fresh(12, 0, SendClass::Fresh);
    EXPECT_EQ(q.choose()->id, 0u);
    q.requeue_continuing(0, 0, SendClass::Retransmit);
    q.queue_fresh(16, 1, SendClass::Fresh);
    EXPECT_EQ(q.choose()->id, 16u);
}

TEST(SendQueue, RemovalByIdKeepsTheHeapsExact) {
    std::mt19937_64 rng(5);
    SendQueue q;
    // Reference model: the same entries, ordered by the same rule.
    std::vector<SendQueueEntry> model;
    std::uint64_t recency = UINT64_MAX;
    for (int step = 0; step < 20000; ++step) {
        // Enough ids that entries of streams out of the queue pile up and
        // are swept from the position index.
        const std::uint64_t id = 4 * (rng() % 512);
        const int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            const auto priority = static_cast<std::int32_t>(rng() % 5) - 2;
            const auto cls = rng() % 2 ? SendClass::Retransmit : SendClass::Fresh;
            q.queue_fresh(id, priority, cls);
            std::erase_if(model, [&](const SendQueueEntry& e) { return e.id == id; });
            model.push_back(SendQueueEntry{--recency, id, priority, cls});
        } else if (op == 1) {
            const auto removed = q.remove(id);
            const auto it =
                std::find_if(model.begin(), model.end(), [&](const SendQueueEntry& e) { return e.id == id; });
            ASSERT_EQ(removed.has_value(), it != model.end());
            if (it != model.end()) {
                EXPECT_EQ(*removed, *it);
                model.erase(it);
            }
        } else if (!model.empty()) {
            // The expected choice: the better of the two class tops, the
            // retransmission class on a priority tie.
            auto best_of = [&](SendClass c) {
                const SendQueueEntry* best = nullptr;
                for (const auto& e : model) {
                    if (e.send_class == c && (best == nullptr || comes_before(e, *best))) best = &e;
                }
                return best;
            };
            const SendQueueEntry* r = best_of(SendClass::Retransmit);
            const SendQueueEntry* f = best_of(SendClass::Fresh);
            const SendQueueEntry* expected = r == nullptr ? f : f == nullptr ? r : (f->priority > r->priority ? f : r);
            const auto chosen = q.choose();
            ASSERT_TRUE(chosen);
            ASSERT_EQ(*chosen, *expected);
            std::erase_if(model, [&](const SendQueueEntry& e) { return e.id == chosen->id; });
        }
        ASSERT_EQ(q.size(), model.size());
        ASSERT_EQ(q.contains(id), std::ranges::any_of(model, [&](const SendQueueEntry& e) { return e.id == id; }));
    }
}

}  // namespace
}  // namespace korvane::quic::streams
