/*
 * Keeps the stored ranges from overlapping or touching, either at once through insert_range or
 * step by step through an OverlapCursor. Both look first at the one range starting at or before
 * the new one, then at those starting later. The cursor takes merged ranges out of the map as it
 * walks and holds their union in its own fields, so the map lacks them until finish puts the union
 * back.
 */
#include "quic/ranges/ordered_range_set.hpp"

#include <algorithm>

namespace korvane::quic {

OrderedRangeSet::Map::iterator OrderedRangeSet::predecessor(std::uint64_t s) {
    auto it = ranges_.upper_bound(s);
    return it == ranges_.begin() ? ranges_.end() : std::prev(it);
}

bool OrderedRangeSet::insert_range(std::uint64_t start, std::uint64_t end) {
    if (start >= end) {
        return false;
    }
    // Stored ranges never touch, so only the closest one starting at or before start can reach it.
    // Given [1, 3) and [5, 7), inserting [3, 5) takes up the first, making start 1, then the
    // second, making end 7, and stores [1, 7).
    if (auto p = predecessor(start); p != ranges_.end()) {
        if (p->second >= end) {
            return false;
        }
        if (p->second >= start) {
            start = p->first;
            ranges_.erase(p);
        }
    }
    for (auto n = successor(start); n != ranges_.end() && n->first <= end; n = successor(start)) {
        end = std::max(end, n->second);
        ranges_.erase(n);
    }
    ranges_.emplace(start, end);
    return true;
}

OrderedRangeSet::OverlapCursor OrderedRangeSet::insert_with_overlaps(std::uint64_t start, std::uint64_t end) {
    return OverlapCursor(*this, start, end);
}

OrderedRangeSet::OverlapCursor::OverlapCursor(OrderedRangeSet& set, std::uint64_t start, std::uint64_t end)
    : set_(&set), union_start_(start), union_end_(end) {
    // With [0, 10) stored, inserting [5, 20) leaves [5, 10) pending and a union of [0, 20). A
    // range ending exactly at start joins the union without being reported as an overlap.
    if (auto p = set.predecessor(start); p != set.ranges_.end() && p->second >= start) {
        const std::uint64_t p_start = p->first;
        const std::uint64_t p_end = p->second;
        set.ranges_.erase(p);
        union_start_ = p_start;
        union_end_ = std::max(end, p_end);
        const std::uint64_t overlap_end = std::min(p_end, end);
        if (start != overlap_end) {
            pending_ = ByteRange{start, overlap_end};
        }
    }
}

// Clearing the source's set_ leaves its destructor nothing to finish; otherwise both cursors would
// store a union.
OrderedRangeSet::OverlapCursor::OverlapCursor(OverlapCursor&& other) noexcept
    : pending_(std::move(other.pending_)),
      set_(std::exchange(other.set_, nullptr)),
      union_start_(other.union_start_),
      union_end_(other.union_end_) {}

std::optional<ByteRange> OrderedRangeSet::OverlapCursor::absorb_next() {
    auto n = set_->successor(union_start_);
    if (n == set_->ranges_.end() || n->first > union_end_) {
        return std::nullopt;
    }
    const ByteRange absorbed{n->first, std::min(n->second, union_end_)};
    union_end_ = std::max(union_end_, n->second);
    set_->ranges_.erase(n);
    return absorbed;
}

std::optional<ByteRange> OrderedRangeSet::OverlapCursor::next_overlap() {
    if (set_ == nullptr) {
        return std::nullopt;
    }
    if (pending_) {
        return std::exchange(pending_, std::nullopt);
    }
    auto absorbed = absorb_next();
    // A range that only touches the end is merged but overlaps nothing.
    if (!absorbed || absorbed->first == absorbed->second) {
        return std::nullopt;
    }
    return absorbed;
}

void OrderedRangeSet::OverlapCursor::finish() {
    if (set_ == nullptr) {
        return;
    }
    pending_.reset();
    while (auto absorbed = absorb_next()) {
        // A range that only touched the end is the last to merge, since the next stored one starts
        // beyond the widened end.
        if (absorbed->first == absorbed->second) {
            break;
        }
    }
    // An empty insert that touched nothing stores nothing: an empty entry
    // would break the set's invariants.
    if (union_start_ < union_end_) {
        set_->ranges_.emplace(union_start_, union_end_);
    }
    // Makes a second finish, such as the destructor's, do nothing.
    set_ = nullptr;
}

std::optional<ByteRange> OrderedRangeSet::lowest_range() const {
    if (ranges_.empty()) {
        return std::nullopt;
    }
    return ByteRange{ranges_.begin()->first, ranges_.begin()->second};
}

std::optional<ByteRange> OrderedRangeSet::pop_lowest_range() {
    auto lowest = lowest_range();
    if (lowest) {
        ranges_.erase(ranges_.begin());
    }
    return lowest;
}

}  // namespace korvane::quic
