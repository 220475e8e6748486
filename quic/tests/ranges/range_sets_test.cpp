/*
 * Tests two sets that store integers as sorted, half-open ranges: an array-based one and an
 * ordered one that can also report what an insert overlapped. Helpers turn either set into a plain
 * list of pairs, so expected contents can be written out and one template can check both. The
 * fixed cases pin down merging, splitting and empty ranges. The random ones apply the same
 * operations to a std::set of single values and compare after the steps. The generators have fixed
 * seeds, so a failing step can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "quic/ranges/array_range_set.hpp"
#include "quic/ranges/ordered_range_set.hpp"

namespace korvane::quic {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges ranges_of(const ArrayRangeSet& s) {
    Ranges out;
    for (const Interval& r : s.intervals()) {
        out.emplace_back(r.start, r.end);
    }
    return out;
}

Ranges ranges_of(const OrderedRangeSet& s) {
    return Ranges(s.begin(), s.end());
}

// Builds a set by inserting the ranges in the order given; the return values are not checked here.
template <typename Set>
Set make(const Ranges& ranges) {
    Set s;
    for (auto [a, b] : ranges) {
        s.insert_range(a, b);
    }
    return s;
}

// The insertion cases shared by both sets.
template <typename Set>
void check_insertions() {
    Set s;
    EXPECT_TRUE(s.insert_range(5, 6));
    // Ranges that touch are joined: [5, 6) and [6, 7) become [5, 7). Later [4, 5) closes the gap
    // between [3, 4) and [5, 7).
    EXPECT_TRUE(s.insert_range(6, 7));
    EXPECT_EQ(ranges_of(s), (Ranges{{5, 7}}));
    EXPECT_TRUE(s.insert_range(3, 4));
    EXPECT_EQ(ranges_of(s), (Ranges{{3, 4}, {5, 7}}));
    EXPECT_TRUE(s.insert_range(4, 5));
    EXPECT_EQ(ranges_of(s), (Ranges{{3, 7}}));

    auto three = make<Set>({{10, 20}, {30, 40}, {50, 60}});
    EXPECT_TRUE(three.insert_range(0, 100));
    EXPECT_EQ(ranges_of(three), (Ranges{{0, 100}}));

    auto one = make<Set>({{10, 20}});
    // The result tells whether the set gained a number. A covered range, an empty one and one
    // whose start lies above its end all add nothing.
    EXPECT_FALSE(one.insert_range(12, 15));
    EXPECT_FALSE(one.insert_range(15, 15));
    EXPECT_FALSE(one.insert_range(16, 15));
    EXPECT_TRUE(one.insert_range(15, 25));
    EXPECT_EQ(ranges_of(one), (Ranges{{10, 25}}));
}

TEST(ArrayRangeSet, Insertions) {
    check_insertions<ArrayRangeSet>();
}
TEST(OrderedRangeSet, Insertions) {
    check_insertions<OrderedRangeSet>();
}

// Received packet numbers mostly arrive as the next one, which the array
// set settles at its end without a walk; mixed with late, repeated and
// skipped numbers and acknowledged prefixes it must still hold exactly the
// numbers put in.
TEST(ArrayRangeSet, HoldsTheNumbersPutInThroughMostlyInOrderArrivals) {
    std::mt19937_64 rng(39);
    ArrayRangeSet array;
    std::set<std::uint64_t> numbers;
    // Rebuilds the expected ranges from single numbers: a number equal to the last end extends
    // that range, and another opens a new one. 3, 4, 6 gives [3, 5) and [6, 7).
    const auto ranges_of_numbers = [&numbers] {
        Ranges out;
        for (const std::uint64_t n : numbers) {
            if (!out.empty() && out.back().second == n) {
                ++out.back().second;
            } else {
                out.emplace_back(n, n + 1);
            }
        }
        return out;
    };
    std::uint64_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Four of the sixteen values pick a special case; the rest, and special cases whose guard
        // on next fails, insert the next number. The guards also keep the modulo from dividing by
        // zero and the subtractions from wrapping.
        const auto roll = rng() % 16;
        std::uint64_t start = next;
        std::uint64_t end = next + 1;
        if (roll == 0) {
            next += 1 + rng() % 5;  // a gap
            start = next;
            end = next + 1;
        } else if (roll == 1 && next > 0) {
            start = rng() % next;  // late or repeated
            end = start + 1 + rng() % 3;
        } else if (roll == 2 && next > 0) {
            // Starts at most 4 below next and not below zero, then ends 0 to 2 past it, so the
            // range overlaps the newest numbers and may extend them.
            start = next - 1 - rng() % std::min<std::uint64_t>(next, 4);  // reaching past the end
            end = next + rng() % 3;
        } else if (roll == 3 && next > 8) {
            const std::uint64_t below = next - rng() % 8;
            // The expected result is read from the model, so this must run before the model is
            // erased. Something is removed exactly when the smallest number lies below the cut.
            EXPECT_EQ(array.remove_range(0, below), numbers.begin() != numbers.end() && *numbers.begin() < below);
            numbers.erase(numbers.begin(), numbers.lower_bound(below));
            continue;
        }
        bool added = false;
        for (std::uint64_t n = start; n < end; ++n) {
            // The |= does not short-circuit, so the insert still runs after added has become true.
            added |= numbers.insert(n).second;
        }
        // Single numbers go through insert and wider ranges through insert_range, so both entry
        // points are held to the same model.
        const bool changed = start + 1 == end ? array.insert(start) : array.insert_range(start, end);
        ASSERT_EQ(changed, added) << "step " << step << ": " << start << ".." << end;
        ASSERT_EQ(ranges_of(array), ranges_of_numbers()) << "step " << step;
        // A late arrival must not move next backwards.
        next = std::max(next, end);
    }
}

TEST(ArrayRangeSet, RemovalsAndStorage) {
    auto s = make<ArrayRangeSet>({{3, 4}, {5, 7}});
    // Drops [3, 4) whole and trims [5, 7) to [6, 7).
    EXPECT_TRUE(s.remove_range(0, 6));
    EXPECT_EQ(ranges_of(s), (Ranges{{6, 7}}));
    EXPECT_FALSE(s.remove_range(6, 6));

    auto t = make<ArrayRangeSet>({{10, 20}});
    // Cutting 15 out of the middle leaves two ranges, which still fit the inline storage. The
    // third one, added below, moves the set to the heap.
    EXPECT_TRUE(t.remove_range(15, 16));
    EXPECT_EQ(ranges_of(t), (Ranges{{10, 15}, {16, 20}}));
    EXPECT_FALSE(t.spilled());
    EXPECT_TRUE(t.insert_range(30, 31));
    EXPECT_TRUE(t.spilled());
    t.remove_range(0, 100);
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(t.spilled());  // stays on the heap

    std::ostringstream text;
    text << make<ArrayRangeSet>({{1, 3}, {5, 6}});
    EXPECT_EQ(text.str(), "ArrayRangeSet([1..3, 5..6])");
}

TEST(OrderedRangeSet, OverlapCursor) {
    const Ranges base{{0, 10}, {20, 30}, {40, 50}};
    auto collect = [](OrderedRangeSet::OverlapCursor cursor) {
        Ranges out;
        while (auto r = cursor.next_overlap()) {
            out.push_back(*r);
        }
        return out;
    };
    {
        auto s = make<OrderedRangeSet>(base);
        // Overlaps are clipped to the inserted range, so [0, 10) is reported as [5, 10). The set
        // itself merges the whole ranges.
        EXPECT_EQ(collect(s.insert_with_overlaps(5, 35)), (Ranges{{5, 10}, {20, 30}}));
        EXPECT_EQ(ranges_of(s), (Ranges{{0, 35}, {40, 50}}));
    }
    {
        auto s = make<OrderedRangeSet>(base);
        // [40, 50) is touched at 40 and therefore merged, but it shares no number with [5, 40) and
        // is not reported.
        EXPECT_EQ(collect(s.insert_with_overlaps(5, 40)), (Ranges{{5, 10}, {20, 30}}));
        EXPECT_EQ(ranges_of(s), (Ranges{{0, 50}}));
    }
    {
        auto s = make<OrderedRangeSet>(base);
        // The insert has to take full effect even if the caller does not read the cursor.
        s.insert_with_overlaps(5, 35);  // discarded unread
        EXPECT_EQ(ranges_of(s), (Ranges{{0, 35}, {40, 50}}));
    }
    {
        OrderedRangeSet s;
        EXPECT_EQ(collect(s.insert_with_overlaps(3, 8)), Ranges{});
        EXPECT_EQ(ranges_of(s), (Ranges{{3, 8}}));
        // Empty inserts hand out nothing and store nothing.
        EXPECT_EQ(collect(s.insert_with_overlaps(5, 5)), Ranges{});
        // 5 lies inside a stored range and 20 outside, so both kinds of empty insert are covered.
        EXPECT_EQ(collect(s.insert_with_overlaps(20, 20)), Ranges{});
        EXPECT_EQ(ranges_of(s), (Ranges{{3, 8}}));
    }
    {
        auto s = make<OrderedRangeSet>({{3, 4}, {5, 7}});
        EXPECT_EQ(s.pop_lowest_range(), (ByteRange{3, 4}));
        EXPECT_EQ(ranges_of(s), (Ranges{{5, 7}}));
        OrderedRangeSet empty;
        EXPECT_FALSE(empty.pop_lowest_range());
    }
}

// Both sets against a plain set of values on random operations.
struct Model {
    std::set<std::uint64_t> values;

    Ranges ranges() const {
        Ranges out;
        for (std::uint64_t v : values) {
            if (!out.empty() && out.back().second == v) {
                ++out.back().second;
            } else {
                out.emplace_back(v, v + 1);
            }
        }
        return out;
    }
};

// A small linear congruential generator that relies on unsigned wraparound. The low bits of such a
// generator repeat quickly, so the upper 31 are used. The bound must not be zero.
struct Rng {
    std::uint64_t state;
    std::uint64_t next(std::uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    }
};

TEST(ArrayRangeSet, MatchesModel) {
    Rng rng{7};
    for (int round = 0; round < 200; ++round) {
        ArrayRangeSet set;
        Model model;
        for (int op = 0; op < 60; ++op) {
            // Starts below 120 and lengths of 0 to 11 keep the values crowded, so merges, splits
            // and empty ranges come up often.
            const std::uint64_t a = rng.next(120), b = a + rng.next(12);
            const bool insert = rng.next(3) != 0;
            bool model_changed = false;
            for (std::uint64_t v = a; v < b; ++v) {
                model_changed |= insert ? model.values.insert(v).second : model.values.erase(v) > 0;
            }
            const bool changed = insert ? set.insert_range(a, b) : set.remove_range(a, b);
            ASSERT_EQ(changed, model_changed) << (insert ? "insert " : "remove ") << a << ".." << b;
            ASSERT_EQ(ranges_of(set), model.ranges());
        }
    }
}

TEST(OrderedRangeSet, MatchesModel) {
    Rng rng{11};
    for (int round = 0; round < 200; ++round) {
        OrderedRangeSet set;
        Model model;
        for (int op = 0; op < 60; ++op) {
            const std::uint64_t a = rng.next(120), b = a + rng.next(12);
            if (rng.next(2) == 0) {
                bool model_changed = false;
                for (std::uint64_t v = a; v < b; ++v) {
                    model_changed |= model.values.insert(v).second;
                }
                ASSERT_EQ(set.insert_range(a, b), model_changed);
            } else {
                // The overlaps are exactly the runs of [a, b) already held.
                Model before;
                // Records which values were already held before adding them, since afterwards the
                // two can no longer be told apart.
                for (std::uint64_t v = a; v < b; ++v) {
                    if (model.values.count(v)) {
                        before.values.insert(v);
                    }
                    model.values.insert(v);
                }
                Ranges overlaps;
                {
                    auto cursor = set.insert_with_overlaps(a, b);
                    // One cursor in four is dropped unread. Its overlaps are then filled in from
                    // the model, which leaves the contents of the set as the real check.
                    const bool read_all = rng.next(4) != 0;
                    while (read_all) {
                        auto r = cursor.next_overlap();
                        if (!r) {
                            break;
                        }
                        overlaps.push_back(*r);
                    }
                    if (!read_all) {
                        overlaps = before.ranges();
                    }
                }
                ASSERT_EQ(overlaps, before.ranges()) << a << ".." << b;
            }
            // Runs after the cursor's block has ended, so the set is compared with no cursor
            // alive.
            ASSERT_EQ(ranges_of(set), model.ranges());
        }
    }
}

}  // namespace
}  // namespace korvane::quic
