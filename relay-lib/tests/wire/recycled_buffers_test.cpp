// The pool of builder buffers: a buffer given back is lent again to a
// build of about its size, whichever thread gave it back, and the pool keeps
// no more than its bounds. The same of the pool of byte vectors, and that a
// vector taken again shows none of its last holder's bytes.
#include "relay/wire/recycled_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(RecycledBytes, AVectorGivenBackServesTheNextOfAboutItsSizeWithOnlyItsOwnBytes) {
    std::vector<std::uint8_t> first = take_recycled_bytes(3000);
    ASSERT_EQ(first.size(), 3000u);
    std::fill(first.begin(), first.end(), 0xEE);
    const std::uint8_t* storage = first.data();
    // Given back on another thread, as a receiver done with a packet may.
    std::thread([&] { recycle_bytes(std::move(first)); }).join();

    const std::vector<std::uint8_t> smaller = take_recycled_bytes(2500);
    EXPECT_EQ(smaller.data(), storage) << "a payload of nearly the same size takes the storage back";
    EXPECT_EQ(smaller, std::vector<std::uint8_t>(2500, 0)) << "nothing of the last holder's bytes shows";
    recycle_bytes(std::vector<std::uint8_t>(smaller));

    // A far smaller payload does not take a large vector and waste most of it.
    std::vector<std::uint8_t> large = take_recycled_bytes(64 * 1024);
    const std::uint8_t* large_storage = large.data();
    recycle_bytes(std::move(large));
    const std::vector<std::uint8_t> small = take_recycled_bytes(1200);
    EXPECT_NE(small.data(), large_storage);
    EXPECT_EQ(small.size(), 1200u);
    // An empty one comes whole too.
    EXPECT_TRUE(take_recycled_bytes(0).empty());
}

TEST(RecycledBytes, ThePoolKeepsNoMoreThanItsBounds) {
    const std::size_t idle = recycled_bytes_idle();
    recycle_bytes(std::vector<std::uint8_t>(kLargestRecycledVector + 1));
    EXPECT_EQ(recycled_bytes_idle(), idle) << "a vector above the largest kept goes back to the heap";
    recycle_bytes(std::vector<std::uint8_t>{});
    EXPECT_EQ(recycled_bytes_idle(), idle) << "a vector without storage is not kept";

    for (std::size_t i = 0; i < kRecycledVectorCount + 8; ++i)
        recycle_bytes(std::vector<std::uint8_t>(100));
    EXPECT_EQ(recycled_bytes_idle(), kRecycledVectorCount);
}

}  // namespace
}  // namespace korvane::relay::wire
