#include "tcpip/stack_buffers/assembler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace korvane::tcpip::stack_buffers {
namespace {

std::vector<AssembledRange> ranges_of(const Assembler& assembler, std::size_t origin = 0) {
    const AssembledRanges ranges = assembler.ranges(origin);
    return {ranges.begin(), ranges.end()};
}

Assembler holding(std::initializer_list<AssembledRange> ranges) {
    Assembler assembler;
    for (const AssembledRange& r : ranges) {
        EXPECT_TRUE(assembler.insert_range(r.start, r.end - r.start));
    }
    return assembler;
}

TEST(Assembler, AFifthRangeIsRefusedButARangeThatJoinsTwoFits) {
    Assembler full = holding({{10, 15}, {30, 35}, {50, 55}, {70, 75}});
    const Assembler before = full;
    EXPECT_EQ(full.insert_range(90, 5), std::unexpected(TooManyHoles{}));
    EXPECT_EQ(full.insert_range(20, 5), std::unexpected(TooManyHoles{}));  // inside a hole
    EXPECT_EQ(full, before);
    EXPECT_TRUE(full.insert_range(20, 10));
    EXPECT_EQ(ranges_of(full), (std::vector<AssembledRange>{{10, 15}, {20, 35}, {50, 55}, {70, 75}}));
    // Touching the last range's end extends it instead of needing a fifth.
    EXPECT_TRUE(full.insert_range(75, 5));
    EXPECT_EQ(ranges_of(full, 1000).back(), (AssembledRange{1070, 1080}));
    // One range across all of them.
    EXPECT_TRUE(full.insert_range(12, 100));
    EXPECT_EQ(ranges_of(full), (std::vector<AssembledRange>{{10, 112}}));
    EXPECT_EQ(fmt::format("{}", TooManyHoles{}.message()), "too many holes");
}

TEST(Assembler, PopFrontTakesOnlyDataAtTheOrigin) {
    Assembler assembler = holding({{3, 6}});
    EXPECT_EQ(assembler.pop_front(), 0u);
    EXPECT_TRUE(assembler.insert_range(0, 3));
    EXPECT_EQ(assembler.pop_front(), 6u);
    EXPECT_TRUE(assembler.is_empty());
    EXPECT_EQ(assembler.pop_front(), 0u);
    EXPECT_TRUE(assembler.insert_range(0, 0));
    EXPECT_TRUE(assembler.is_empty());
}

TEST(Assembler, InOrderSegmentsShortOfTheHoleOnlyShrinkIt) {
    Assembler assembler = holding({{10, 20}, {30, 40}, {50, 60}, {70, 80}});
    // Full: a plain insert at 0 would need a fifth entry, the fast path not.
    EXPECT_EQ(assembler.insert_then_pop_front(0, 4), 4u);
    EXPECT_EQ(ranges_of(assembler), (std::vector<AssembledRange>{{6, 16}, {26, 36}, {46, 56}, {66, 76}}));
    EXPECT_EQ(assembler.insert_then_pop_front(0, 6), 16u);
    EXPECT_EQ(ranges_of(assembler), (std::vector<AssembledRange>{{10, 20}, {30, 40}, {50, 60}}));
    EXPECT_EQ(assembler.insert_then_pop_front(2, 3), 0u);
    EXPECT_EQ(assembler.insert_then_pop_front(80, 1), std::unexpected(TooManyHoles{}));
}

TEST(Assembler, DisplayFormForTraces) {
    EXPECT_EQ(to_string(Assembler()), "[ ]");
    EXPECT_EQ(to_string(holding({{0, 5}, {8, 10}})), "[ 5 (3) 2 ]");
    EXPECT_EQ(fmt::format("{}", holding({{4, 5}})), "[ (4) 1 ]");
}

// The present bytes as [start, end) runs.
std::vector<AssembledRange> runs_of(const std::set<std::size_t>& present) {
    std::vector<AssembledRange> runs;
    for (std::size_t byte : present) {
        if (!runs.empty() && runs.back().end == byte) {
            ++runs.back().end;
        } else {
            runs.push_back({byte, byte + 1});
        }
    }
    return runs;
}

TEST(Assembler, TracksTheSetOfPresentBytesUnderRandomOperations) {
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(random); };
        Assembler assembler;
        std::set<std::size_t> present;
        for (int step = 0; step < 500; ++step) {
            const std::size_t offset = pick(60);
            const std::size_t size = pick(12);
            std::set<std::size_t> after = present;
            for (std::size_t b = offset; b < offset + size; ++b) {
                after.insert(b);
            }
            const bool fits = runs_of(after).size() <= Assembler::kMaxEntries;
            const Assembler before = assembler;
            switch (pick(2)) {
                case 0: {
                    const auto inserted = assembler.insert_range(offset, size);
                    ASSERT_EQ(inserted.has_value(), fits) << offset << "+" << size << " into " << to_string(before);
                    if (fits) {
                        present = after;
                    } else {
                        ASSERT_EQ(assembler, before);
                    }
                    break;
                }
                case 1: {
                    std::size_t popped = assembler.pop_front();
                    const auto runs = runs_of(present);
                    const std::size_t expected = !runs.empty() && runs[0].start == 0 ? runs[0].end : 0;
                    ASSERT_EQ(popped, expected);
                    std::set<std::size_t> shifted;
                    for (std::size_t b : present) {
                        if (b >= popped) {
                            shifted.insert(b - popped);
                        }
                    }
                    present = shifted;
                    break;
                }
                default: {
                    // The receive path: in-order bytes leave at once.
                    const bool fast = offset == 0 && !before.is_empty() && size < before.entries()[0].hole_size;
                    const auto taken = assembler.insert_then_pop_front(offset, size);
                    ASSERT_EQ(taken.has_value(), fits || fast);
                    if (!taken) {
                        ASSERT_EQ(assembler, before);
                        break;
                    }
                    const auto runs = runs_of(after);
                    const std::size_t expected = !runs.empty() && runs[0].start == 0 ? runs[0].end : 0;
                    ASSERT_EQ(*taken, expected);
                    present.clear();
                    for (std::size_t b : after) {
                        if (b >= expected) {
                            present.insert(b - expected);
                        }
                    }
                    break;
                }
            }
            ASSERT_EQ(ranges_of(assembler), runs_of(present)) << to_string(assembler);
            ASSERT_EQ(assembler.is_empty(), present.empty());
        }
    }
}

}  // namespace
}  // namespace korvane::tcpip::stack_buffers
