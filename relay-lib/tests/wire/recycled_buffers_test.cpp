// The pool of builder buffers: a buffer given back is lent again to a
// build of about its size, whichever thread gave it back, and the pool keeps
// no more than its bounds.
#include "relay/wire/recycled_buffers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wire/finished_buffer.hpp"

namespace korvane::relay::wire {
namespace {

TEST(RecycledBuffers, ABufferGivenBackIsLentAgainForAboutItsSize) {
    flatbuffers::Allocator& pool = recycled_buffers();
    std::uint8_t* lent = pool.allocate(1500);
    lent[1499] = 7;
    // Given back by another thread, as a stream write's completion does.
    std::thread([&] { pool.deallocate(lent, 1500); }).join();
    std::uint8_t* again = pool.allocate(1200);
    EXPECT_EQ(again, lent) << "a packet of nearly the same size takes it back";
    pool.deallocate(again, 1200);

    // Far smaller builds do not take a large buffer and waste most of it.
    std::uint8_t* large = pool.allocate(64 * 1024);
    pool.deallocate(large, 64 * 1024);
    std::uint8_t* small = pool.allocate(1200);
    EXPECT_NE(small, large);
    pool.deallocate(small, 1200);

    // A finished buffer gives its storage back when destroyed, and the next
    // build of its size takes it.
    const std::size_t idle = recycled_buffers_idle();
    {
        flatbuffers::FlatBufferBuilder builder(3000, &pool);
        const std::vector<std::uint8_t> bytes(2000, 1);
        builder.Finish(builder.CreateVector(bytes));
        const auto finished = korvane::wire::FinishedBuffer::take(builder);
        EXPECT_EQ(recycled_buffers_idle(), idle - 1);
    }
    EXPECT_EQ(recycled_buffers_idle(), idle);
}

TEST(RecycledBuffers, ThePoolKeepsNoMoreThanItsBounds) {
    flatbuffers::Allocator& pool = recycled_buffers();
    std::uint8_t* huge = pool.allocate(kLargestRecycledBuffer + 1);
    const std::size_t idle = recycled_buffers_idle();
    pool.deallocate(huge, kLargestRecycledBuffer + 1);
    EXPECT_EQ(recycled_buffers_idle(), idle) << "a buffer above the largest kept goes back to the heap";

    std::vector<std::uint8_t*> many;
    for (std::size_t i = 0; i < kRecycledBufferCount + 8; ++i)
        many.push_back(pool.allocate(100));
    for (std::uint8_t* buffer : many)
        pool.deallocate(buffer, 100);
    EXPECT_EQ(recycled_buffers_idle(), kRecycledBufferCount);
}

}  // namespace
}  // namespace korvane::relay::wire
