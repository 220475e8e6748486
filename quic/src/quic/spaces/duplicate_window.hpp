// Which of the last 128 packet numbers of a space were already received, so
// that a replayed or duplicated packet is dropped before it is processed
// twice. Numbers further back cannot be told apart and count as duplicates.
#pragma once

#include <cstdint>

namespace korvane::quic {

class DuplicateWindow {
public:
    static constexpr std::uint64_t kReach = 128;

    // Notes `number` as received; true when it was seen before (or is too
    // old to tell).
    bool check_and_insert(std::uint64_t number) {
        // Mostly the next number: the window moves on by one.
        if (number == next_) {
            bitmap_ = (bitmap_ << 1) | 1;
            next_ = number + 1;
            return false;
        }
        return check_and_insert_other(number);
    }
    // Whether `number` was seen; false for numbers outside the reach.
    bool seen(std::uint64_t number) const;

    // One more than the highest number seen (0 before any).
    std::uint64_t next() const { return next_; }

private:
    bool check_and_insert_other(std::uint64_t number);

    unsigned __int128 bitmap_ = 0;  // bit i: number next - 2 - i
    std::uint64_t next_ = 0;
};

}  // namespace korvane::quic
