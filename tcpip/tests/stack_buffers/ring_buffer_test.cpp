#include "tcpip/stack_buffers/ring_buffer.hpp"

#include "tcpip/ip_wire/checksum.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace korvane::tcpip::stack_buffers {
namespace {

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t first = 1) {
    std::vector<std::uint8_t> out(size);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// Every byte of the ring, front first, read without taking.
std::vector<std::uint8_t> contents(const RingBuffer& ring) {
    std::vector<std::uint8_t> out;
    while (out.size() < ring.len()) {
        const auto run = ring.peek_contiguous(out.size(), ring.len());
        if (run.empty()) {
            break;
        }
        out.insert(out.end(), run.begin(), run.end());
    }
    return out;
}

TEST(RingBuffer, PushWrapsInTwoRunsAndIsCutToTheWindow) {
    RingBuffer ring(8);
    ASSERT_EQ(ring.push_slice(bytes(6)), 6u);
    ASSERT_EQ(ring.take_contiguous(4).size(), 4u);  // read position 4, length 2
    EXPECT_EQ(ring.contiguous_window(), 2u);
    EXPECT_EQ(ring.window(), 6u);
    EXPECT_EQ(ring.push_slice(bytes(7, 10)), 6u);  // positions 6-7, then 0-3
    EXPECT_TRUE(ring.is_full());
    EXPECT_EQ(ring.push_slice(bytes(1)), 0u);
    const auto first = ring.take_contiguous(100);
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), (std::vector<std::uint8_t>{5, 6, 10, 11}));
    const auto second = ring.take_contiguous(100);
    EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()), (std::vector<std::uint8_t>{12, 13, 14, 15}));
    EXPECT_TRUE(ring.is_empty());
}

TEST(RingBuffer, AnEmptyRingStartsAgainAtPositionZero) {
    RingBuffer ring(8);
    ring.push_slice(bytes(5));
    ring.discard_front(5);
    EXPECT_EQ(ring.contiguous_window(), 3u);  // not reset until written
    EXPECT_EQ(ring.push_slice(bytes(8)), 8u);
    EXPECT_EQ(ring.take_contiguous(8).size(), 8u);  // one run
    // move_from follows the same rule.
    RingBuffer source(8);
    source.push_slice(bytes(8));
    ring.push_slice(bytes(3));
    ring.discard_front(3);
    EXPECT_EQ(ring.move_from(source, 8), 8u);
    EXPECT_EQ(ring.peek_contiguous(0, 8).size(), 8u);
}

TEST(RingBuffer, WriteAheadLeavesTheLengthUntilCommitted) {
    RingBuffer ring(8);
    ring.push_slice(bytes(3));
    EXPECT_EQ(ring.write_ahead(5, bytes(1)), 0u);  // offset equal to the window
    EXPECT_EQ(ring.write_ahead(6, bytes(1)), 0u);
    EXPECT_EQ(ring.write_ahead(2, bytes(9, 50)), 3u);  // window - offset
    EXPECT_EQ(ring.len(), 3u);
    EXPECT_EQ(ring.write_ahead(0, bytes(2, 40)), 2u);
    ring.commit_ahead(5);
    EXPECT_EQ(contents(ring), (std::vector<std::uint8_t>{1, 2, 3, 40, 41, 50, 51, 52}));
    // Ahead writes wrap in two runs as well.
    RingBuffer wrapped(8);
    wrapped.push_slice(bytes(6));
    wrapped.discard_front(5);  // read position 5, length 1: free 6..7, 0..4
    EXPECT_EQ(wrapped.write_ahead(1, bytes(6, 20)), 6u);
    wrapped.write_ahead(0, bytes(1, 19));
    wrapped.commit_ahead(7);
    EXPECT_EQ(contents(wrapped), (std::vector<std::uint8_t>{6, 19, 20, 21, 22, 23, 24, 25}));
}

// A staged write into the free space of a ring of 1,000 bytes whose read
// position and length are set by pushing `pushed` and dropping `dropped`:
// long enough runs that the vector sum runs on both sides of the ring's end.
struct StagedCase {
    std::string name;
    std::size_t pushed;
    std::size_t dropped;
    std::size_t size;
    bool fits;
};

class RingBufferStaged : public testing::TestWithParam<StagedCase> {};

TEST_P(RingBufferStaged, SumsWhatItCopiesAndShowsNothingUntilCommitted) {
    const StagedCase& c = GetParam();
    RingBuffer ring(1000);
    ring.push_slice(bytes(c.pushed, 200));
    ring.discard_front(c.dropped);
    const std::vector<std::uint8_t> before = contents(ring);
    const std::size_t window = ring.window();
    std::vector<std::uint8_t> payload(c.size);
    std::mt19937 random(static_cast<std::uint32_t>(c.size));
    for (auto& b : payload) {
        b = static_cast<std::uint8_t>(random());
    }

    const auto sum = ring.write_ahead_summed(payload);
    EXPECT_EQ(contents(ring), before);
    EXPECT_EQ(ring.window(), window);
    EXPECT_TRUE(ring.peek_contiguous(ring.len(), 1000).empty());
    if (!c.fits) {
        EXPECT_EQ(sum, std::nullopt);
        return;
    }
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, ip_wire::internet_checksum(payload));
    ring.commit_ahead(payload.size());
    std::vector<std::uint8_t> expected = before;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(contents(ring), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RingBufferStaged,
                         testing::Values(StagedCase{"IntoAnEmptyRing", 0, 0, 700, true},
                                         StagedCase{"EmptyPayload", 10, 0, 0, true},
                                         StagedCase{"SplitAcrossTheEndAfterAnEvenRun", 600, 600, 700, true},
                                         StagedCase{"SplitAcrossTheEndAfterAnOddRun", 601, 601, 901, true},
                                         StagedCase{"SplitAcrossTheEndWithOneByteAfterIt", 601, 601, 400, true},
                                         StagedCase{"EndingAtTheRingsEnd", 601, 300, 399, true},
                                         StagedCase{"ExactlyFillingTheRing", 601, 300, 699, true},
                                         StagedCase{"OneByteShortOfFull", 601, 300, 698, true},
                                         StagedCase{"OneByteTooManyIsRefused", 601, 300, 700, false},
                                         StagedCase{"IntoAFullRingIsRefused", 1000, 0, 1, false}),
                         [](const testing::TestParamInfo<StagedCase>& info) { return info.param.name; });

// Staged bytes that are never committed (a segment that failed its check)
// are simply written over: neither a read in between nor the next staged
// or pushed write sees them.
TEST(RingBuffer, AStagedWriteLeftUncommittedIsOverwrittenCleanly) {
    RingBuffer ring(16);
    ring.push_slice(bytes(14));
    ring.discard_front(10);  // read position 10, length 4: free 14..15, 0..9
    const std::vector<std::uint8_t> rejected(11, 0xee);
    ASSERT_TRUE(ring.write_ahead_summed(rejected).has_value());
    EXPECT_EQ(contents(ring), (std::vector<std::uint8_t>{11, 12, 13, 14}));
    EXPECT_EQ(ring.discard_front(2), 2u);

    const std::vector<std::uint8_t> accepted = bytes(5, 50);
    const auto sum = ring.write_ahead_summed(accepted);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, ip_wire::internet_checksum(accepted));
    ring.commit_ahead(accepted.size());
    EXPECT_EQ(contents(ring), (std::vector<std::uint8_t>{13, 14, 50, 51, 52, 53, 54}));

    // The rest of the free space, then a push over it.
    ASSERT_TRUE(ring.write_ahead_summed(std::span(rejected).first(9)).has_value());
    EXPECT_EQ(ring.push_slice(bytes(3, 90)), 3u);
    EXPECT_EQ(contents(ring), (std::vector<std::uint8_t>{13, 14, 50, 51, 52, 53, 54, 90, 91, 92}));
    EXPECT_EQ(RingBuffer(0).write_ahead_summed(rejected), std::nullopt);
}

TEST(RingBuffer, MoveFromStopsAtTheContiguousWindow) {
    RingBuffer destination(8);
    destination.push_slice(bytes(7));
    destination.discard_front(6);  // read position 6, length 1: contiguous window 1 of 7
    RingBuffer source(16);
    source.push_slice(bytes(10, 100));
    EXPECT_EQ(destination.window(), 7u);
    EXPECT_EQ(destination.move_from(source, 10), 1u);
    EXPECT_EQ(source.len(), 9u);
    EXPECT_EQ(destination.move_from(source, 3), 3u);  // now from position 0
    EXPECT_EQ(contents(destination), (std::vector<std::uint8_t>{7, 100, 101, 102, 103}));
    // A wrapped source is read in two runs.
    RingBuffer wrapped_source(4);
    wrapped_source.push_slice(bytes(4));
    wrapped_source.discard_front(3);
    wrapped_source.push_slice(bytes(2, 9));  // contents 4, 9, 10 across the end
    RingBuffer empty(8);
    EXPECT_EQ(empty.move_from(wrapped_source, 8), 3u);
    EXPECT_EQ(contents(empty), (std::vector<std::uint8_t>{4, 9, 10}));
}

TEST(RingBuffer, CapacityZeroDoesNothing) {
    RingBuffer ring(0);
    EXPECT_TRUE(ring.is_empty());
    EXPECT_TRUE(ring.is_full());
    EXPECT_EQ(ring.push_slice(bytes(3)), 0u);
    EXPECT_EQ(ring.write_ahead(0, bytes(3)), 0u);
    EXPECT_EQ(ring.take_contiguous(3).size(), 0u);
    EXPECT_EQ(ring.peek_contiguous(0, 3).size(), 0u);
    EXPECT_EQ(ring.discard_front(3), 0u);
    RingBuffer source(4);
    source.push_slice(bytes(4));
    EXPECT_EQ(ring.move_from(source, 4), 0u);
    ring.commit_ahead(0);
    EXPECT_EQ(ring.len(), 0u);
}

TEST(RingBufferDeathTest, CallerMistakesStopTheProgram) {
    RingBuffer ring(8);
    ring.push_slice(bytes(6));
    EXPECT_DEATH(ring.commit_ahead(3), "assertion failed: count <= self.window\\(\\)");
    EXPECT_DEATH(ring.take_contiguous(2, [](std::span<const std::uint8_t>) { return std::size_t{3}; }),
                 "assertion failed: size <= max_size");
}

// Random operations on two rings against two deques.
TEST(RingBuffer, BehavesLikeADequeUnderRandomOperations) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(random); };
        std::uint8_t next = 0;
        const auto data = [&](std::size_t size) {
            std::vector<std::uint8_t> out(size);
            for (auto& b : out) {
                b = next++;
            }
            return out;
        };
        const std::size_t capacities[2] = {1 + pick(20), 1 + pick(20)};
        RingBuffer rings[2] = {RingBuffer(capacities[0]), RingBuffer(capacities[1])};
        std::deque<std::uint8_t> models[2];
        for (int step = 0; step < 2000; ++step) {
            const std::size_t which = pick(1);
            RingBuffer& ring = rings[which];
            std::deque<std::uint8_t>& model = models[which];
            const std::size_t capacity = capacities[which];
            switch (pick(7)) {
                case 0: {
                    const bool was_empty = ring.is_empty();
                    const auto input = data(pick(capacity + 3));
                    const std::size_t pushed = ring.push_slice(input);
                    ASSERT_EQ(pushed, std::min(input.size(), capacity - model.size()));
                    model.insert(model.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(pushed));
                    if (was_empty) {
                        ASSERT_EQ(ring.peek_contiguous(0, capacity).size(), pushed);
                    }
                    break;
                }
                case 1: {
                    const std::size_t max = pick(capacity);
                    const std::size_t keep = pick(max);
                    std::vector<std::uint8_t> taken;
                    ring.take_contiguous(max, [&](std::span<const std::uint8_t> run) {
                        EXPECT_LE(run.size(), max);
                        const std::size_t n = std::min(keep, run.size());
                        taken.assign(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
                        return n;
                    });
                    ASSERT_TRUE(std::equal(taken.begin(), taken.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(taken.size()));
                    break;
                }
                case 2: {
                    const std::size_t count = pick(capacity + 2);
                    ASSERT_EQ(ring.discard_front(count), std::min(count, model.size()));
                    model.erase(model.begin(),
                                model.begin() + static_cast<std::ptrdiff_t>(std::min(count, model.size())));
                    break;
                }
                case 3: {
                    // Out-of-order data first, then what fills the gap, then
                    // the commit of both.
                    const std::size_t window = capacity - model.size();
                    const std::size_t offset = pick(window + 1);
                    const auto late = data(pick(capacity));
                    const std::size_t written = ring.write_ahead(offset, late);
                    if (offset > window) {
                        ASSERT_EQ(written, 0u);
                        break;
                    }
                    ASSERT_EQ(written, std::min(late.size(), window - offset));
                    const auto gap = data(offset);
                    ASSERT_EQ(ring.write_ahead(0, gap), offset);
                    ring.commit_ahead(offset + written);
                    model.insert(model.end(), gap.begin(), gap.end());
                    model.insert(model.end(), late.begin(), late.begin() + static_cast<std::ptrdiff_t>(written));
                    break;
                }
                case 4: {
                    RingBuffer& other = rings[1 - which];
                    std::deque<std::uint8_t>& other_model = models[1 - which];
                    // An empty ring starts again at position 0.
                    const std::size_t contiguous = ring.is_empty() ? capacity : ring.contiguous_window();
                    const std::size_t max = pick(capacity);
                    const std::size_t moved = ring.move_from(other, max);
                    ASSERT_EQ(moved, std::min({max, contiguous, other_model.size()}));
                    model.insert(model.end(), other_model.begin(),
                                 other_model.begin() + static_cast<std::ptrdiff_t>(moved));
                    other_model.erase(other_model.begin(), other_model.begin() + static_cast<std::ptrdiff_t>(moved));
                    break;
                }
                case 5: {
                    const std::size_t offset = pick(capacity + 1);
                    const std::size_t size = pick(capacity);
                    const auto run = ring.peek_contiguous(offset, size);
                    if (offset > model.size()) {
                        ASSERT_TRUE(run.empty());
                    } else {
                        ASSERT_LE(run.size(), std::min(size, model.size() - offset));
                        ASSERT_TRUE(
                            std::equal(run.begin(), run.end(), model.begin() + static_cast<std::ptrdiff_t>(offset)));
                    }
                    break;
                }
                case 6: {
                    // A staged write, committed or left to be overwritten.
                    const auto input = data(pick(capacity + 1));
                    const auto sum = ring.write_ahead_summed(input);
                    if (input.size() > capacity - model.size()) {
                        ASSERT_EQ(sum, std::nullopt);
                        break;
                    }
                    ASSERT_EQ(sum, ip_wire::internet_checksum(input));
                    if (pick(1) == 0) {
                        ring.commit_ahead(input.size());
                        model.insert(model.end(), input.begin(), input.end());
                    }
                    break;
                }
                default:
                    if (pick(20) == 0) {
                        ring.clear();
                        model.clear();
                    }
                    break;
            }
            for (int r = 0; r < 2; ++r) {
                ASSERT_EQ(rings[r].len(), models[r].size());
                ASSERT_EQ(rings[r].window(), capacities[r] - models[r].size());
                ASSERT_LE(rings[r].contiguous_window(), rings[r].window());
                ASSERT_EQ(rings[r].contiguous_window() == 0, rings[r].is_full());
                ASSERT_EQ(contents(rings[r]), std::vector<std::uint8_t>(models[r].begin(), models[r].end()));
            }
        }
    }
}

}  // namespace
}  // namespace korvane::tcpip::stack_buffers
