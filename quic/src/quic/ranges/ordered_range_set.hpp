// Set of u64 values as disjoint, non-touching half-open ranges in an ordered
// map (start -> end), each lookup logarithmic in the number of ranges. The
// stream layer keeps acknowledged, retransmitted and received byte ranges in
// it; packet numbers stay in `ArrayRangeSet`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "quic/coding/recycling_allocator.hpp"

namespace korvane::quic {

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;  // [first, second)

class OrderedRangeSet {
public:
    using Map = std::map<std::uint64_t, std::uint64_t, std::less<std::uint64_t>,
                         RecyclingAllocator<std::pair<const std::uint64_t, std::uint64_t>>>;

    // Adds [start, end); returns whether the set changed.
    bool insert_range(std::uint64_t start, std::uint64_t end);

    // Adds [start, end) and hands out, in ascending order, the parts of it
    // that were already present. The union is stored when the cursor is
    // finished or destroyed, whether or not every overlap was fetched; the
    // set must not be used otherwise until then.
    class OverlapCursor {
    public:
        OverlapCursor(const OverlapCursor&) = delete;
        OverlapCursor& operator=(const OverlapCursor&) = delete;
        OverlapCursor(OverlapCursor&& other) noexcept;
        OverlapCursor& operator=(OverlapCursor&&) = delete;
        ~OverlapCursor() { finish(); }

        std::optional<ByteRange> next_overlap();
        void finish();

    private:
        friend class OrderedRangeSet;
        OverlapCursor(OrderedRangeSet& set, std::uint64_t start, std::uint64_t end);
        // Removes the next range that overlaps or touches the union and
        // widens the union; returns its part inside the union before that.
        std::optional<ByteRange> absorb_next();

        std::optional<ByteRange> pending_;
        OrderedRangeSet* set_;
        std::uint64_t union_start_;
        std::uint64_t union_end_;
    };

    OverlapCursor insert_with_overlaps(std::uint64_t start, std::uint64_t end);

    std::optional<ByteRange> lowest_range() const;
    std::optional<ByteRange> pop_lowest_range();

    std::size_t len() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }
    Map::const_iterator begin() const { return ranges_.begin(); }
    Map::const_iterator end() const { return ranges_.end(); }

private:
    // Entry with the greatest start <= s, or end().
    Map::iterator predecessor(std::uint64_t s);
    // Entry with the smallest start > s, or end().
    Map::iterator successor(std::uint64_t s) { return ranges_.upper_bound(s); }

    Map ranges_;
};

}  // namespace korvane::quic
