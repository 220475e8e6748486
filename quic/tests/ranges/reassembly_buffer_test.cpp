// Stream reassembly: a model check with random out-of-order (or mostly
// ordered), duplicate and overlapping frames in both reading modes, and the
// compaction bounds.
#include "quic/ranges/reassembly_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>

namespace korvane::quic {
namespace {

// A packet carrying [offset, offset + length) of `data`, as a view into a
// larger payload buffer like a received datagram.
SharedBytes frame_view(const std::vector<std::uint8_t>& data, std::uint64_t offset, std::uint64_t length,
                       std::uint64_t payload) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(payload, 0xEE);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), length, owner->begin());
    return SharedBytes::view(std::move(owner), 0, static_cast<std::size_t>(length));
}

TEST(ReassemblyBuffer, ReaderGetsExactlyTheWrittenBytes) {
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        const bool unordered = trial % 2 == 1;
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 20000)(rng);
        std::vector<std::uint8_t> data(size);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        // Frames covering everything, plus random duplicates and overlaps.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
        for (std::uint64_t at = 0; at < size;) {
            const std::uint64_t len =
                std::min<std::uint64_t>(size - at, std::uniform_int_distribution<int>(1, 1400)(rng));
            frames.emplace_back(at, len);
            at += len;
        }
        const std::size_t extra = frames.size() / 2;
        for (std::size_t i = 0; i < extra; ++i) {
            const std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(0, size - 1)(rng);
            frames.emplace_back(at,
                                std::min<std::uint64_t>(size - at, std::uniform_int_distribution<int>(1, 2000)(rng)));
        }
        if (trial < 30) {
            std::shuffle(frames.begin(), frames.end(), rng);
        } else {
            // Mostly in order, as on a real path: the in-order appends mix
            // with late, early and repeated frames.
            std::shuffle(frames.begin() + static_cast<std::ptrdiff_t>(frames.size() - extra), frames.end(), rng);
            for (std::size_t i = frames.size() - extra; i < frames.size(); ++i) {
                const std::size_t to = std::uniform_int_distribution<std::size_t>(0, i)(rng);
                std::rotate(frames.begin() + static_cast<std::ptrdiff_t>(to),
                            frames.begin() + static_cast<std::ptrdiff_t>(i),
                            frames.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            }
            for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
                if (rng() % 5 == 0) std::swap(frames[i], frames[i + 1]);
            }
        }

        // Some unordered readers start once data has been read in order,
        // as a stream read to its end after its first bytes arrived.
        const std::size_t switch_at = !unordered ? frames.size() : trial % 4 == 3 ? frames.size() / 3 : 0;
        ReassemblyBuffer r;
        std::vector<std::uint8_t> ordered_out;
        std::map<std::uint64_t, std::uint8_t> unordered_out;
        auto drain = [&] {
            while (const std::optional<StreamChunk> c =
                       r.read(std::uniform_int_distribution<std::size_t>(1, 3000)(rng))) {
                if (!r.unordered()) {
                    ASSERT_EQ(c->offset, ordered_out.size());
                    ordered_out.insert(ordered_out.end(), c->bytes.begin(), c->bytes.end());
                }
                for (std::size_t i = 0; i < c->bytes.size(); ++i) {
                    ASSERT_TRUE(unordered_out.emplace(c->offset + i, c->bytes[i]).second) << "byte delivered twice";
                }
            }
        };
        for (std::size_t index = 0; index < frames.size(); ++index) {
            if (index == switch_at) r.make_unordered();
            const auto [at, len] = frames[index];
            ASSERT_TRUE(r.insert(at, frame_view(data, at, len, len + 60), len + 60));
            if (rng() % 3 == 0) drain();
        }
        drain();
        if (unordered) {
            ASSERT_EQ(unordered_out.size(), size);
            for (const auto& [at, b] : unordered_out)
                ASSERT_EQ(b, data[at]);
        } else {
            ASSERT_EQ(ordered_out, data);
        }
        EXPECT_EQ(r.bytes_read(), size);
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(ReassemblyBuffer, SwitchingToUnorderedKeepsWhatWasRead) {
    ReassemblyBuffer r;
    const std::vector<std::uint8_t> data(100, 7);
    ASSERT_TRUE(r.insert(0, frame_view(data, 0, 40, 40), 40));
    ASSERT_TRUE(r.insert(60, frame_view(data, 60, 20, 20), 20));
    ASSERT_EQ(r.read(1000)->bytes.size(), 40u);
    r.make_unordered();
    // Already read and already buffered bytes are not taken again.
    ASSERT_TRUE(r.insert(0, frame_view(data, 0, 100, 100), 100));
    std::uint64_t total = 0;
    while (const auto c = r.read(1000))
        total += c->bytes.size();
    EXPECT_EQ(total, 60u);
}

TEST(ReassemblyBuffer, SwitchingToUnorderedKeepsDisjointPacketBuffersAndCopiesOverlaps) {
    const std::vector<std::uint8_t> data(300, 9);
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;  // offset, length
        std::size_t read_first;                                       // bytes read in order before the switch
        bool same_buffers;
        std::uint64_t unread;
    };
    const std::vector<Case> cases = {
        {"one packet", {{0, 120}}, 0, true, 120},
        {"gap", {{0, 50}, {100, 50}}, 0, true, 100},
        {"partly read", {{0, 100}, {100, 100}}, 30, true, 170},
        {"retransmission over a read prefix", {{0, 100}, {50, 100}}, 100, true, 50},
        {"overlap", {{0, 100}, {0, 60}, {80, 70}}, 0, false, 150},
    };
    for (const Case& c : cases) {
        ReassemblyBuffer r;
        std::vector<std::span<const std::uint8_t>> packets;
        for (const auto& [at, len] : c.frames) {
            SharedBytes bytes = frame_view(data, at, len, len);
            packets.push_back(bytes.span());
            ASSERT_TRUE(r.insert(at, std::move(bytes), len)) << c.name;
        }
        std::size_t read = 0;
        while (read < c.read_first) {
            const auto chunk = r.read(c.read_first - read);
            ASSERT_TRUE(chunk) << c.name;
            read += chunk->bytes.size();
        }
        r.make_unordered();
        std::uint64_t total = 0;
        std::uint64_t last_end = 0;
        bool same = true;
        while (const auto chunk = r.read(1000)) {
            EXPECT_GE(chunk->offset, last_end) << c.name << ": bytes delivered twice";
            last_end = chunk->offset + chunk->bytes.size();
            total += chunk->bytes.size();
            const bool in_a_packet = std::ranges::any_of(packets, [&](std::span<const std::uint8_t> packet) {
                return chunk->bytes.data() >= packet.data() &&
                       chunk->bytes.data() + chunk->bytes.size() <= packet.data() + packet.size();
            });
            same = same && in_a_packet;
        }
        EXPECT_EQ(total, c.unread) << c.name;
        EXPECT_EQ(r.bytes_read(), read + total) << c.name;
        if (c.same_buffers) {
            EXPECT_TRUE(same) << c.name << ": disjoint chunks were copied";
        }
    }
}

TEST(ReassemblyBuffer, ResetLeavesNothingOfTheLastStreamButItsListRoom) {
    // A record reused for the next stream: unordered, partly read, with a
    // gap and bytes beyond it.
    ReassemblyBuffer r;
    const std::vector<std::uint8_t> old_bytes(300, 1);
    ASSERT_TRUE(r.insert(0, frame_view(old_bytes, 0, 100, 100), 100));
    ASSERT_TRUE(r.insert(200, frame_view(old_bytes, 200, 100, 100), 100));
    ASSERT_EQ(r.read(60)->bytes.size(), 60u);
    r.make_unordered();
    r.reset();
    EXPECT_FALSE(r.unordered());
    EXPECT_EQ(r.bytes_read(), 0u);
    EXPECT_EQ(r.end(), 0u);
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.allocated(), 0u);
    EXPECT_EQ(r.chunk_count(), 0u);
    // The new stream reads in order from 0, its own bytes only.
    const std::vector<std::uint8_t> new_bytes(80, 2);
    ASSERT_TRUE(r.insert(40, frame_view(new_bytes, 40, 40, 40), 40));
    EXPECT_FALSE(r.read(1000)) << "bytes from 40 on are not readable before those from 0";
    ASSERT_TRUE(r.insert(0, frame_view(new_bytes, 0, 40, 40), 40));
    std::vector<std::uint8_t> got;
    while (const auto c = r.read(1000)) {
        EXPECT_EQ(c->offset, got.size());
        got.insert(got.end(), c->bytes.begin(), c->bytes.end());
    }
    EXPECT_EQ(got, new_bytes);
}

TEST(ReassemblyBuffer, CompactionBoundsMemoryAndChunks) {
    // Single bytes at every other offset, each in a 1,200-byte packet.
    const std::vector<std::uint8_t> data(3000, 1);
    ReassemblyBuffer r;
    for (std::uint64_t i = 1; i <= 1024; ++i) {
        ASSERT_TRUE(r.insert(2 * i, frame_view(data, 2 * i, 1, 1200), 1200)) << i;
        const std::uint64_t useful = std::min(r.end() - r.bytes_read(), r.buffered());
        // What is held beyond the useful bytes stays within the bound.
        EXPECT_LE(r.allocated() - std::min(r.allocated(), useful), std::max<std::uint64_t>(useful * 3 / 2, 32768)) << i;
    }
    EXPECT_EQ(r.chunk_count(), 1024u);
    // Past 1,024 gaps the next compaction finds too many chunks: that insert
    // is refused, within a compaction's worth of further gaps.
    std::uint64_t i = 1025;
    while (r.insert(2 * i, frame_view(data, 2 * i, 1, 1200), 1200)) {
        ASSERT_LT(i, 1100u);
        ++i;
    }
    EXPECT_GE(r.chunk_count(), 1025u);
}

TEST(ReassemblyBuffer, TwoThousandFortyNineChunksForceCompaction) {
    // Adjacent single bytes in separate packets merge when compacted.
    const std::vector<std::uint8_t> data(5000, 3);
    ReassemblyBuffer r;
    for (std::uint64_t i = 1; i <= 2049; ++i)
        ASSERT_TRUE(r.insert(i, frame_view(data, i, 1, 1), 1));
    EXPECT_EQ(r.chunk_count(), 1u);
    EXPECT_EQ(r.allocated(), 2049u);
    ASSERT_TRUE(r.insert(0, frame_view(data, 0, 1, 1), 1));
    EXPECT_EQ(r.read(5000)->bytes.size(), 1u);
    EXPECT_EQ(r.read(5000)->bytes.size(), 2049u);
}

}  // namespace
}  // namespace korvane::quic
