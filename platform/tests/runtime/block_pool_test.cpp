// The wake pool: blocks of each size class taken on one thread and given
// back on another come round again, its free lists keep at most their
// bound, requests it does not class go to the heap; and the wake path
// itself, one thread notifying while a task waits, takes no new block from
// the heap once warmed up, whichever way the task waits.
#include "platform/runtime/detail/block_pool.hpp"

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

namespace korvane::platform::runtime {
namespace {

using detail::BlockPool;
using detail::PoolAllocator;

// Runs `f` on a thread of its own and waits for it.
void on_other_thread(const std::function<void()>& f) {
    std::thread(f).join();
}

TEST(BlockPool, BlocksOfEachClassAreReusedAcrossThreads) {
    const struct {
        std::size_t first;   // the request that takes the block
        std::size_t second;  // a later request of the same class
        std::size_t block;   // the class's block size
    } rows[] = {
        {1, 64, 64}, {65, 100, 128}, {129, 256, 256}, {300, 257, 512}, {513, 1024, 1024}, {1184, 2048, 2048},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second) + " bytes");
        BlockPool pool(8);
        const std::size_t index = BlockPool::class_of(row.first);
        ASSERT_LT(index, BlockPool::kClasses);
        EXPECT_EQ(BlockPool::kClassBytes[index], row.block);
        void* block = pool.allocate(row.first);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        std::memset(block, 0x5a, row.block);  // the whole class's size is usable
        on_other_thread([&] { pool.deallocate(block, row.first); });
        EXPECT_EQ(pool.stats().classes[index].free_blocks, 1u);
        // Taken again by the first thread: the same block, no new one.
        void* again = pool.allocate(row.second);
        EXPECT_EQ(again, block);
        const BlockPool::ClassStats stats = pool.stats().classes[index];
        EXPECT_EQ(stats.heap_blocks, 1u);
        EXPECT_EQ(stats.reused, 1u);
        EXPECT_EQ(stats.free_blocks, 0u);
        pool.deallocate(again, row.second);
    }

    // Through the allocator interface: a shared object made on one thread
    // and let go on another gives its block back for the next one.
    struct Payload {
        char bytes[200];
    };
    BlockPool pool(8);
    auto made = std::allocate_shared<Payload>(PoolAllocator<Payload>(pool));
    const void* first = made.get();
    on_other_thread([&] { made.reset(); });
    const BlockPool::Stats after_one = pool.stats();
    EXPECT_EQ(after_one.heap_allocations(), 1u);
    auto next = std::allocate_shared<Payload>(PoolAllocator<Payload>(pool));
    EXPECT_EQ(static_cast<const void*>(next.get()), first);
    EXPECT_EQ(pool.stats().heap_allocations(), 1u);
}

TEST(BlockPool, FreeListsKeepAtMostTheBoundAndTheRestGoToTheHeap) {
    BlockPool pool(3);
    void* blocks[5];
    for (void*& block : blocks)
        block = pool.allocate(48);
    on_other_thread([&] {
        for (void* block : blocks)
            pool.deallocate(block, 48);
    });
    BlockPool::ClassStats stats = pool.stats().classes[0];
    EXPECT_EQ(stats.heap_blocks, 5u);
    EXPECT_EQ(stats.free_blocks, 3u);
    EXPECT_EQ(stats.freed_to_heap, 2u);
    // Five more: three from the list, two new from the heap.
    for (void*& block : blocks)
        block = pool.allocate(48);
    stats = pool.stats().classes[0];
    EXPECT_EQ(stats.reused, 3u);
    EXPECT_EQ(stats.heap_blocks, 7u);
    EXPECT_EQ(stats.free_blocks, 0u);
    for (void* block : blocks)
        pool.deallocate(block, 48);
    // The other classes were never touched.
    for (std::size_t c = 1; c < BlockPool::kClasses; ++c)
        EXPECT_EQ(pool.stats().classes[c].heap_blocks, 0u) << "class " << c;
}

TEST(BlockPool, OversizedAndOverAlignedRequestsGoStraightToTheHeap) {
    BlockPool pool(8);
    const struct {
        std::size_t bytes;
        std::size_t alignment;
    } rows[] = {{BlockPool::kLargestBlock + 1, alignof(std::max_align_t)}, {64 * 1024, 16}, {32, 64}, {512, 128}};
    std::uint64_t expected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes) + " bytes aligned to " + std::to_string(row.alignment));
        void* block = pool.allocate(row.bytes, row.alignment);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % row.alignment, 0u);
        std::memset(block, 0x5a, row.bytes);
        on_other_thread([&] { pool.deallocate(block, row.bytes, row.alignment); });
        const BlockPool::Stats stats = pool.stats();
        EXPECT_EQ(stats.oversized, ++expected);
        for (const BlockPool::ClassStats& c : stats.classes) {
            EXPECT_EQ(c.heap_blocks, 0u);
            EXPECT_EQ(c.free_blocks, 0u);
        }
    }
}

// How the waiting task waits for the notifier's next `notify_one`.
enum class WaitForm { first_of_subscription, first_of_notified, notified };

Task<void> wait_once(WaitForm form, Notify& notify, const CancellationToken& stop) {
    switch (form) {
        case WaitForm::first_of_subscription: {
            const Notify::Subscription wakeup = notify.subscribe();
            (void)co_await first_of(stop.cancelled_source(), wakeup.source());
            break;
        }
        case WaitForm::first_of_notified:
            (void)co_await first_of(stop.cancelled_source(), notify.notified_source());
            break;
        case WaitForm::notified: co_await notify.notified(); break;
    }
}

Task<void> wake_counter(WaitForm form, Notify notify, CancellationToken stop, int* woken) {
    while (!stop.is_cancelled()) {
        co_await wait_once(form, notify, stop);
        ++*woken;
    }
}

TEST(BlockPool, ANotifyFromAnotherThreadTakesNoNewHeapBlockOnceWarm) {
    // The pool blocks one round takes and gives back: the strand's and the
    // scheduler's operations for the wake, and the waiter's node (a plain
    // wait) or a `first_of` wait's state and parked continuation.
    const struct {
        const char* name;
        WaitForm form;
        std::uint64_t blocks_per_round;
    } rows[] = {
        {"first_of over a subscription", WaitForm::first_of_subscription, 4},
        {"first_of over notified_source", WaitForm::first_of_notified, 4},
        {"notified", WaitForm::notified, 3},
    };
    constexpr int kWarmUp = 100;
    constexpr int kRounds = 1000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The waiting task runs only inside `run_until_idle` on this thread,
        // so each round it is parked before the other thread notifies: the
        // wake's blocks are taken there and given back here.
        Runtime rt(Runtime::current_thread("pool-test"));
        Notify notify;
        CancellationToken stop;
        int woken = 0;
        auto waiter = rt.spawn(wake_counter(row.form, notify, stop, &woken));
        std::binary_semaphore go(0);
        std::binary_semaphore done(0);
        bool quit = false;
        std::thread notifier([&] {
            for (;;) {
                go.acquire();
                if (quit) return;
                notify.notify_one();
                done.release();
            }
        });
        BlockPool::Stats warm;
        for (int round = 1; round <= kWarmUp + kRounds; ++round) {
            rt.run_until_idle();
            ASSERT_EQ(woken, round - 1) << "the waiter missed a wake-up";
            if (round == kWarmUp) warm = detail::wake_pool().stats();
            go.release();
            done.acquire();
        }
        rt.run_until_idle();
        const BlockPool::Stats after = detail::wake_pool().stats();
        quit = true;
        go.release();
        notifier.join();
        EXPECT_EQ(woken, kWarmUp + kRounds);
        EXPECT_EQ(after.heap_allocations(), warm.heap_allocations());
        std::uint64_t reused = 0;
        for (std::size_t c = 0; c < BlockPool::kClasses; ++c)
            reused += after.classes[c].reused - warm.classes[c].reused;
        // Every block of the wake went through the pool, in each of the
        // kRounds + 1 wakes after the warm-up.
        EXPECT_GE(reused, row.blocks_per_round * (kRounds + 1)) << reused << " blocks taken again";
        stop.cancel();
        notify.notify_one();  // a plain wait does not see the stop
        EXPECT_TRUE(rt.block_on(waiter.join()).value().has_value());
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
