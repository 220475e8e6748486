/*
 * Checks the selective-acknowledgement scoreboard and the duplicate-report test against results
 * worked out separately. The random test gives the same acknowledgements to the board as wrapped
 * 32-bit sequences and to a plain interval list as 64-bit positions, then compares base, ranges
 * and queries after each step. Both keep state from one update to the next, so they must see the
 * same updates in the same order. Tests with fixed blocks then pin down which edges are recorded
 * and what a full board gives up. The last table covers detect_dsack, which gets the ACK, the
 * highest sequence and the blocks as arguments and needs no board.
 */
#include "tcpip/socket/tcp/sack_scoreboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvane::tcpip::socket::tcp {
namespace {

using Blocks = std::array<std::optional<TcpSackRange>, 3>;
using Interval = std::pair<std::uint64_t, std::uint64_t>;

// Sequence numbers of the tests start just below the wrap, so that every
// sequence is `kOrigin` plus a position that only grows.
constexpr std::uint32_t kOrigin = 0xffff0000;

// The sum is made in 64 bits and then cut to 32, which carries positions past the wrap: position
// 65,536 gives sequence 0 and position 65,636 gives 100.
SeqNumber at(std::uint64_t position) {
    return SeqNumber::from_u32(static_cast<std::uint32_t>(kOrigin + position));
}

std::optional<TcpSackRange> block(std::uint64_t left, std::uint64_t right) {
    return TcpSackRange{at(left).to_u32(), at(right).to_u32()};
}

// The board's ranges as positions.
std::vector<Interval> positions_of(const SackScoreboard& board, std::uint64_t base_position) {
    std::vector<Interval> out;
    for (const SackScoreboard::Range& r : board.ranges()) {
        // Each end is taken as a distance from the board's base, so base_position must be the
        // position of the ACK the board last accepted; another value would shift every range.
        out.emplace_back(base_position + (r.start - board.base_offset()),
                         base_position + (r.end - board.base_offset()));
    }
    return out;
}

// The rules written over a plain sorted list of intervals, in positions.
class IntervalModel {
public:
    void update(std::uint64_t ack, std::uint64_t right_edge, const std::vector<Interval>& blocks) {
        // A stale ACK is dropped together with its blocks. An equal ACK goes on, so a repeated ACK
        // can still add blocks, and the first update is taken whatever its ACK.
        if (valid_ && ack < base_) {
            return;
        }
        valid_ = true;
        base_ = ack;
        // Ranges ending at or below the ACK must go before the starts are raised, or the loop
        // below would leave them empty or reversed.
        std::erase_if(ranges_, [&](const Interval& r) { return r.second <= ack; });
        for (Interval& r : ranges_) {
            r.first = std::max(r.first, ack);
        }
        for (auto [left, right] : blocks) {
            // A block may end exactly at right_edge, but one that ends past it is discarded whole,
            // not cut. Only the left end is clipped, to the ACK.
            if (left >= right || right <= ack || right > right_edge) {
                continue;
            }
            add({std::max(left, ack), right});
        }
    }
    const std::vector<Interval>& ranges() const { return ranges_; }
    std::uint64_t base() const { return base_; }

    // Ranges are half-open: with [350, 400), position 399 gives 400 and 400 gives itself. One step
    // is enough because add() joins ranges that touch, so none starts where another ends.
    std::uint64_t skip(std::uint64_t position) const {
        for (const Interval& r : ranges_) {
            if (r.first <= position && position < r.second) {
                return r.second;
            }
        }
        return position;
    }
    // The list is ascending, so the first range starting above the position is the nearest. A
    // range that contains the position or starts at it sets no limit.
    std::uint64_t limit(std::uint64_t position, std::uint64_t size) const {
        for (const Interval& r : ranges_) {
            if (r.first > position) {
                return std::min(size, r.first - position);
            }
        }
        return size;
    }

private:
    void add(Interval range) {
        std::vector<Interval> kept;
        bool touched = false;
        for (const Interval& r : ranges_) {
            // Both comparisons include equality, so [150, 200) joins [100, 150). The range widens
            // as it absorbs others, which lets one block bridge several.
            if (r.second >= range.first && r.first <= range.second) {
                range = {std::min(range.first, r.first), std::max(range.second, r.second)};
                touched = true;
            } else {
                kept.push_back(r);
            }
        }
        // With nothing touched, kept is still the whole sorted list and its back is the highest
        // range. A block that merged needs no extra room and skips this.
        if (!touched && kept.size() == SackScoreboard::kMaxRanges) {
            if (range.first > kept.back().second) {
                return;
            }
            kept.pop_back();
        }
        kept.push_back(range);
        // The new range was appended at the end; limit() and the kept.back() test above depend on
        // ascending order.
        std::sort(kept.begin(), kept.end());
        ranges_ = kept;
    }

    bool valid_ = false;
    std::uint64_t base_ = 0;
    std::vector<Interval> ranges_;
};

TEST(SackScoreboard, MatchesAnIntervalModelOverRandomAcknowledgements) {
    // Fixed seeds let a failing run be repeated with the same standard library; the distribution's
    // results may differ between libraries.
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937_64 random(seed);
        const auto pick = [&](std::uint64_t low, std::uint64_t high) {
            return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
        };
        SackScoreboard board;
        IntervalModel model;
        std::uint64_t ack = 10'000;
        std::uint64_t highest = 30'000;
        std::size_t most = 0;
        for (int step = 0; step < 4000; ++step) {
            // Mostly steady progress with many small gapped blocks (which
            // fills the board), sometimes a jump, sometimes a stale ACK.
            const std::uint64_t mode = pick(0, 9);
            std::uint64_t this_ack = ack;
            if (mode == 0 && ack > 5000) {
                this_ack = ack - pick(1, 5000);
            } else if (mode == 1) {
                this_ack = ack + pick(0, 20'000);
            } else if (mode < 5) {
                this_ack = ack + pick(0, 300);
            }
            highest = std::max(highest, this_ack) + pick(0, 2000);
            const std::uint64_t right_edge = highest - pick(0, 500);
            std::vector<Interval> blocks;
            Blocks wire{};
            // The bound is drawn again on each pass, which favours few blocks. It is at most 3, so
            // i stays within the three slots of wire.
            for (std::size_t i = 0; i < pick(0, 3); ++i) {
                // After a jump of the ACK, right_edge can lie up to 500 below this_ack. Adding
                // 1000 brings the unsigned difference back to at least 500, and also yields blocks
                // past the right edge.
                std::uint64_t left = this_ack + pick(0, right_edge - this_ack + 1000);
                left = left > 1500 && pick(0, 4) == 0 ? left - 1500 : left;
                // One block in ten is empty or reversed, which both sides have to ignore.
                const std::uint64_t right = pick(0, 9) == 0 ? left - pick(0, 10) : left + pick(1, 120);
                blocks.emplace_back(left, right);
                wire[i] = block(left, right);
            }
            board.update(at(this_ack), at(right_edge), wire);
            model.update(this_ack, right_edge, blocks);
            ack = std::max(ack, this_ack);

            // The bases are compared first because positions_of() below measures the board's
            // ranges from the model's base.
            ASSERT_EQ(board.base(), at(model.base()));
            ASSERT_EQ(positions_of(board, model.base()), model.ranges()) << "step " << step;
            ASSERT_LE(board.ranges().size(), SackScoreboard::kMaxRanges);
            most = std::max(most, board.ranges().size());
            // highest is never below the base, so the difference cannot wrap, and probes fall
            // inside ranges, in gaps and above them all.
            const std::uint64_t probe = model.base() + pick(0, highest - model.base());
            ASSERT_EQ(board.scoreboard_skip(at(probe)), at(model.skip(probe)));
            ASSERT_EQ(board.scoreboard_limit(at(probe), 1000), model.limit(probe, 1000));
            const bool beyond = !model.ranges().empty() && model.ranges().back().second > probe;
            ASSERT_EQ(board.has_range_beyond(at(probe)), beyond);
        }
        // The rule for a full board is compared only if the count reaches kMaxRanges, so a run
        // that stays below it must fail.
        EXPECT_EQ(most, SackScoreboard::kMaxRanges) << "the sequence never filled the board";
    }
}

TEST(SackScoreboard, RecordsOnlyBlocksAboveTheAckWithinTheDataSent) {
    SackScoreboard board;
    // [50, 80) lies at or below the ACK; [950, 1100) ends past the right
    // edge; [40, 150) straddles the ACK and is kept from 100 on.
    board.update(at(100), at(1000), Blocks{block(50, 80), block(950, 1100), block(40, 150)});
    EXPECT_EQ(positions_of(board, 100), (std::vector<Interval>{{100, 150}}));
    // [150, 200) touches [100, 150) and joins it, and [900, 1000) ends exactly at the right edge
    // and is kept. The blocks arrive unsorted, yet the ranges come out ascending.
    board.update(at(100), at(1000), Blocks{block(300, 400), block(150, 200), block(900, 1000)});
    EXPECT_EQ(positions_of(board, 100), (std::vector<Interval>{{100, 200}, {300, 400}, {900, 1000}}));
    // An ACK inside the second range leaves it from the ACK on.
    board.update(at(350), at(1000), Blocks{});
    EXPECT_EQ(positions_of(board, 350), (std::vector<Interval>{{350, 400}, {900, 1000}}));
    // An older ACK changes nothing.
    board.update(at(120), at(1000), Blocks{block(500, 600)});
    EXPECT_EQ(positions_of(board, 350), (std::vector<Interval>{{350, 400}, {900, 1000}}));
    // Skip and limit.
    EXPECT_EQ(board.scoreboard_skip(at(360)), at(400));
    EXPECT_EQ(board.scoreboard_skip(at(500)), at(500));
    // The next range starts at 900, so 900 - 400 = 500 bytes fit before it; from 1000 on nothing
    // lies ahead and the full size is returned.
    EXPECT_EQ(board.scoreboard_limit(at(400), 1000), 500u);
    EXPECT_EQ(board.scoreboard_limit(at(1000), 1000), 1000u);
    EXPECT_TRUE(board.has_range_beyond(at(999)));
    // The end is exclusive: the last range covers 999 but not 1000.
    EXPECT_FALSE(board.has_range_beyond(at(1000)));
    board.scoreboard_clear();
    EXPECT_FALSE(board.is_valid());
    EXPECT_TRUE(board.ranges().empty());
    EXPECT_EQ(board.scoreboard_skip(at(360)), at(360));
}

TEST(SackScoreboard, AFullBoardDropsItsHighestRangeForALowerOne) {
    SackScoreboard board;
    // The gaps of 50 keep the ranges from joining. The last one, for i = 31, is [3200, 3250).
    for (std::uint64_t i = 0; i < SackScoreboard::kMaxRanges; ++i) {
        board.update(at(0), at(100'000), Blocks{block(100 + i * 100, 150 + i * 100)});
    }
    ASSERT_EQ(board.ranges().size(), 32u);
    // A new highest range is not recorded.
    board.update(at(0), at(100'000), Blocks{block(50'000, 50'010)});
    EXPECT_EQ(positions_of(board, 0).back(), (Interval{3200, 3250}));
    // A new range below the highest displaces it.
    board.update(at(0), at(100'000), Blocks{block(10, 20)});
    EXPECT_EQ(board.ranges().size(), 32u);
    EXPECT_EQ(positions_of(board, 0).front(), (Interval{10, 20}));
    EXPECT_EQ(positions_of(board, 0).back(), (Interval{3100, 3150}));
    // A block that joins existing ranges needs no room.
    board.update(at(0), at(100'000), Blocks{block(150, 200)});
    // [150, 200) fills the gap between [100, 150) and [200, 250), so two ranges become one and the
    // count falls from 32 to 31.
    EXPECT_EQ(board.ranges().size(), 31u);
    EXPECT_EQ(positions_of(board, 0)[1], (Interval{100, 250}));
}

struct DsackCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    std::string name;
    std::uint32_t ack;
    Blocks blocks;
    // Bytes reported as duplicate, or nullopt when the first block is not such a report.
    std::optional<std::uint32_t> length;
};

class DsackCases : public testing::TestWithParam<DsackCase> {};

TEST_P(DsackCases, FirstBlockIsADuplicateReportOrNot) {
    const DsackCase& c = GetParam();
    // Data sent ends 4,000 past the ACK, so with an ACK of 1000 a second block ending at 5001 is
    // one byte too far.
    const SeqNumber highest = SeqNumber::from_u32(c.ack) + 4000;
    EXPECT_EQ(detect_dsack(SeqNumber::from_u32(c.ack), highest, c.blocks), c.length);
}

// Takes sequence numbers as they are, without kOrigin, so a row can place its blocks on either
// side of the wrap.
std::optional<TcpSackRange> raw(std::uint32_t left, std::uint32_t right) {
    return TcpSackRange{left, right};
}

// The length is right minus left modulo 2^32: from 0xfffffff0 to 0x8 is 16 + 8 = 24. A first block
// counts when it ends at or below the ACK, or lies within a second block that is itself above the
// ACK and within the data sent.
INSTANTIATE_TEST_SUITE_P(
    Rows, DsackCases,
    testing::Values(DsackCase{"no_blocks", 1000, {}, std::nullopt}, DsackCase{"below_ack", 1000, {raw(500, 600)}, 100},
                    DsackCase{"ends_at_ack", 1000, {raw(900, 1000)}, 100},
                    DsackCase{"straddles_ack_alone", 1000, {raw(900, 1100)}, std::nullopt},
                    DsackCase{"inside_second", 1000, {raw(2000, 2100), raw(1500, 2500)}, 100},
                    DsackCase{"equal_to_second", 1000, {raw(1500, 2500), raw(1500, 2500)}, 1000},
                    DsackCase{"overlaps_second", 1000, {raw(2000, 2600), raw(1500, 2500)}, std::nullopt},
                    DsackCase{"second_beyond_data_sent", 1000, {raw(2000, 2100), raw(1500, 5001)}, std::nullopt},
                    DsackCase{"second_not_above_ack", 1000, {raw(1200, 1300), raw(1000, 1500)}, std::nullopt},
                    DsackCase{"plain_sack", 1000, {raw(2000, 2100), raw(3000, 3100)}, std::nullopt},
                    DsackCase{"empty_first", 1000, {raw(700, 700)}, std::nullopt},
                    DsackCase{"reversed_first", 1000, {raw(800, 700)}, std::nullopt},
                    DsackCase{"across_the_wrap", 0x10, {raw(0xfffffff0, 0x8)}, 24}),
    [](const testing::TestParamInfo<DsackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
