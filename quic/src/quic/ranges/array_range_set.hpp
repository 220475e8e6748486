// Set of u64 values kept as sorted, disjoint, non-touching half-open
// intervals, with room for two intervals inline. A connection keeps the
// packet numbers it still has to acknowledge in one of these per space, and
// ACK processing collects newly acknowledged numbers in one; both usually
// hold one or two intervals, which then need no heap memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace korvane::quic {

struct Interval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive

    friend bool operator==(const Interval&, const Interval&) = default;
};

class ArrayRangeSet {
public:
    ArrayRangeSet() = default;

    // Adds [start, end); returns whether the set changed.
    bool insert_range(std::uint64_t start, std::uint64_t end);
    bool insert(std::uint64_t value) {
        // Mostly the number just after the last range.
        if (size_ != 0 && value != UINT64_MAX) {
            Interval& last = data()[size_ - 1];
            if (value == last.end) {
                last.end = value + 1;
                return true;
            }
        }
        return insert_range(value, value + 1);
    }
    // Removes [start, end); returns whether the set changed.
    bool remove_range(std::uint64_t start, std::uint64_t end);

    std::size_t len() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Ascending; iterate with rbegin/rend for descending order.
    std::span<const Interval> intervals() const { return {data(), size_}; }
    std::optional<Interval> min() const;
    std::optional<Interval> max() const;
    std::optional<Interval> pop_min();
    bool contains(std::uint64_t value) const;
    // Whether the intervals live on the heap (they never move back inline).
    bool spilled() const { return spilled_; }

private:
    Interval* data() { return spilled_ ? heap_.data() : inline_.data(); }
    const Interval* data() const { return spilled_ ? heap_.data() : inline_.data(); }
    void insert_at(std::size_t index, Interval interval);
    void erase_at(std::size_t index);

    std::array<Interval, 2> inline_{};
    std::vector<Interval> heap_;
    std::size_t size_ = 0;
    bool spilled_ = false;
};

// "ArrayRangeSet([1..3, 5..6])".
std::ostream& operator<<(std::ostream& os, const ArrayRangeSet& set);

}  // namespace korvane::quic
