/*
 * Keeps a sorted list of half-open ranges that neither overlap nor touch, in an inline array until
 * it is full and in a vector from then on. insert_range and remove_range uphold that order
 * themselves and change the number of ranges through insert_at and erase_at, which trust the index
 * they are given. Both return whether the set changed.
 */
#include "quic/ranges/array_range_set.hpp"

#include <algorithm>

namespace korvane::quic {

void ArrayRangeSet::insert_at(std::size_t index, Interval interval) {
    // A full inline array is copied to the heap once; after that heap_ holds the ranges, even when
    // erasures shrink the set again. References into the old storage go stale here.
    if (!spilled_ && size_ == inline_.size()) {
        heap_.assign(inline_.begin(), inline_.end());
        spilled_ = true;
    }
    if (spilled_) {
        heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(index), interval);
    } else {
        std::move_backward(inline_.begin() + index, inline_.begin() + size_, inline_.begin() + size_ + 1);
        inline_[index] = interval;
    }
    ++size_;
}

void ArrayRangeSet::erase_at(std::size_t index) {
    if (spilled_) {
        heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
        std::move(inline_.begin() + index + 1, inline_.begin() + size_, inline_.begin() + index);
    }
    --size_;
}

bool ArrayRangeSet::insert_range(std::uint64_t start, std::uint64_t end) {
    if (start >= end) {
        return false;
    }
    // Mostly the next number after the last range: settled at the end
    // without a walk (ranges never touch, so nothing past it can merge).
    if (size_ != 0) {
        Interval& last = data()[size_ - 1];
        if (start > last.end) {
            insert_at(size_, {start, end});
            return true;
        }
        if (start >= last.start) {
            if (end <= last.end) {
                return false;
            }
            last.end = end;
            return true;
        }
    }
    for (std::size_t i = 0; i < size_; ++i) {
        Interval& r = data()[i];
        // Strict, so a range that only touches r is merged: 3..5 joins 5..8 as 3..8.
        if (end < r.start) {
            insert_at(i, {start, end});
            return true;
        }
        bool changed = false;
        if (start < r.start) {
            r.start = start;
            changed = true;
        }
        if (r.end >= end) {
            return changed;
        }
        if (r.end >= start) {
            r.end = end;
            // The grown range may now reach several successors. Inserting 1..8 into 0..2, 4..6,
            // 8..10 swallows both and leaves 0..10; max keeps the longer end.
            while (i + 1 < size_ && data()[i].end >= data()[i + 1].start) {
                data()[i].end = std::max(data()[i].end, data()[i + 1].end);
                erase_at(i + 1);
            }
            return true;
        }
    }
    // Reached only for an empty set: otherwise start lies before the last range's start, and the
    // walk settles at that range at the latest.
    insert_at(size_, {start, end});
    return true;
}

bool ArrayRangeSet::remove_range(std::uint64_t start, std::uint64_t end) {
    if (start >= end) {
        return false;
    }
    bool changed = false;
    std::size_t i = 0;
    while (i < size_ && data()[i].end <= start) {
        ++i;
    }
    while (i < size_ && data()[i].start < end) {
        Interval& r = data()[i];
        if (r.start < start && end < r.end) {
            const Interval upper{end, r.end};
            // r is trimmed before insert_at, which may move the storage. Removing 3..5 from 0..10
            // leaves 0..3 and 5..10.
            r.end = start;
            insert_at(i + 1, upper);
            return true;
        }
        if (r.start < start) {
            r.end = start;
            changed = true;
            ++i;
        } else if (r.end <= end) {
            // i stays put, since the next range has moved into this slot.
            erase_at(i);
            changed = true;
        } else {
            r.start = end;
            return true;
        }
    }
    return changed;
}

std::optional<Interval> ArrayRangeSet::min() const {
    return empty() ? std::nullopt : std::optional(data()[0]);
}

std::optional<Interval> ArrayRangeSet::max() const {
    return empty() ? std::nullopt : std::optional(data()[size_ - 1]);
}

std::optional<Interval> ArrayRangeSet::pop_min() {
    auto first = min();
    if (first) {
        // first is a copy, so it outlives the erase.
        erase_at(0);
    }
    return first;
}

bool ArrayRangeSet::contains(std::uint64_t value) const {
    return std::ranges::any_of(intervals(), [value](const Interval& r) { return r.start <= value && value < r.end; });
}

std::ostream& operator<<(std::ostream& os, const ArrayRangeSet& set) {
    os << "ArrayRangeSet([";
    const char* sep = "";
    for (const Interval& r : set.intervals()) {
        os << sep << r.start << ".." << r.end;
        sep = ", ";
    }
    return os << "])";
}

}  // namespace korvane::quic
