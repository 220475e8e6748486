// Reading a stream to its end under a size limit: chunks in any order
// assemble into the stream, gaps stay zero, and the first chunk reaching
// beyond the limit fails the read, also when it arrives before offset 0;
// the finished stream's vector comes from the storage source when given.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic/driver/stream_handles.hpp"

namespace korvane::quic::driver {
namespace {

StreamChunk chunk(std::uint64_t offset, std::size_t length, std::uint8_t fill) {
    return StreamChunk{offset, SharedBytes::from_vector(std::vector<std::uint8_t>(length, fill))};
}

TEST(StreamAssembly, ChunksInAnyOrderMakeTheStream) {
    StreamAssembly assembly(10);
    ASSERT_TRUE(assembly.add(chunk(6, 4, 3)));
    ASSERT_TRUE(assembly.add(chunk(0, 2, 1)));
    const std::vector<std::uint8_t> expected{1, 1, 0, 0, 0, 0, 3, 3, 3, 3};
    EXPECT_EQ(std::move(assembly).finish(), expected);
    EXPECT_TRUE(StreamAssembly(0).finish().empty());

    // More chunks than are held without a list, last first.
    StreamAssembly many(70);
    std::vector<std::uint8_t> stream(70);
    for (std::uint8_t i = 7; i-- > 0;) {
        ASSERT_TRUE(many.add(chunk(i * 10U, 10, i)));
        std::fill_n(stream.begin() + i * 10, 10, i);
    }
    EXPECT_EQ(std::move(many).finish(), stream);
}

// A storage source that hands out one kept vector, as a pool would.
std::vector<std::uint8_t> kept_storage;
std::size_t storage_asked = 0;
std::vector<std::uint8_t> from_kept_storage(std::size_t size) {
    storage_asked = size;
    kept_storage.assign(size, 0);
    return std::move(kept_storage);
}

TEST(StreamAssembly, TakesTheFinishedStreamFromItsStorageSource) {
    kept_storage.reserve(64);
    const std::uint8_t* kept = kept_storage.data();
    StreamAssembly assembly(64, from_kept_storage);
    ASSERT_TRUE(assembly.add(chunk(4, 2, 9)));
    ASSERT_TRUE(assembly.add(chunk(0, 1, 5)));
    const std::vector<std::uint8_t> stream = std::move(assembly).finish();
    EXPECT_EQ(storage_asked, 6u);
    EXPECT_EQ(stream.data(), kept);
    EXPECT_EQ(stream, (std::vector<std::uint8_t>{5, 0, 0, 0, 9, 9}));
}

TEST(StreamAssembly, RefusesTheFirstChunkBeyondTheLimit) {
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
        bool fits;
    } rows[] = {
        {"exactly_at_the_limit", {{0, 600}, {600, 400}}, true},
        {"one_byte_over", {{0, 600}, {600, 401}}, false},
        // A far chunk first, then the start: the stream is as long as its
        // furthest byte, whatever came first.
        {"high_chunk_before_offset_zero", {{5'000, 100}, {0, 100}}, false},
        {"high_chunk_alone", {{950, 100}}, false},
    };
    for (const auto& row : rows) {
        StreamAssembly assembly(1'000);
        bool fits = true;
        for (const auto& [offset, length] : row.chunks) {
            auto added = assembly.add(chunk(offset, length, 7));
            if (!added) {
                EXPECT_EQ(added.error().to_string(), "stream too long") << row.name;
                fits = false;
                break;
            }
        }
        EXPECT_EQ(fits, row.fits) << row.name;
    }
}

}  // namespace
}  // namespace korvane::quic::driver
