/*
 * Keeps track of data that arrived out of order as a row of entries, each a hole followed by data
 * and measured from the end of the entry before it. Used entries are packed at the front, so the
 * first empty one ends every walk. Insertion splits, grows or joins entries, and popping removes
 * the leading data, after which offset 0 means the point just past it.
 */
#include "tcpip/stack_buffers/assembler.hpp"

#include <algorithm>

namespace korvane::tcpip::stack_buffers {

std::string_view TooManyHoles::message() const {
    return "too many holes";
}

std::ostream& operator<<(std::ostream& os, TooManyHoles error) {
    return os << error.message();
}

void Assembler::open_slot(std::size_t at) {
    // The last entry is overwritten by the shift, so the caller must have found it empty.
    std::shift_right(entries_.begin() + static_cast<std::ptrdiff_t>(at), entries_.end(), 1);
}

void Assembler::remove_entry(std::size_t at) {
    std::shift_left(entries_.begin() + static_cast<std::ptrdiff_t>(at), entries_.end(), 1);
    entries_.back() = RangeEntry{};
}

std::expected<void, TooManyHoles> Assembler::insert_range(std::size_t offset, std::size_t size) {
    if (size == 0) {
        return {};
    }
    // Find the entry the range starts in (or right after), making `offset`
    // relative to that entry's start.
    std::size_t index = 0;
    for (;; ++index) {
        if (index == kMaxEntries) {
            return std::unexpected(TooManyHoles{});
        }
        RangeEntry& entry = entries_[index];
        if (entry.is_empty()) {
            // The range lies past all the stored data, and by now `offset` is the size of the hole
            // in front of it.
            entry = RangeEntry{offset, size};
            return {};
        }
        // Equality counts as a match, so a range that starts right at an entry's end extends that
        // entry instead of taking a new one.
        if (entry.total() >= offset) {
            break;
        }
        offset -= entry.total();
    }
    RangeEntry& found = entries_[index];
    const std::size_t end = offset + size;
    if (offset < found.hole_size) {
        if (end < found.hole_size) {
            // Wholly inside the hole: a new entry in front of this one.
            if (!entries_.back().is_empty()) {
                return std::unexpected(TooManyHoles{});
            }
            open_slot(index);
            entries_[index] = RangeEntry{offset, size};
            // The old entry shrinks its hole so that its data stays in place. With hole 10 and
            // data 5, inserting 3 at offset 2 gives (2, 3) followed by (5, 5), and the old data
            // still starts at 10.
            entries_[index + 1].hole_size -= end;
            return {};
        }
        // Reaches the data: the data now starts where the range does.
        found.data_size += found.hole_size - offset;
        found.hole_size = offset;
    }
    // Join every following entry whose data the range reaches.
    while (index + 1 < kMaxEntries && !entries_[index + 1].is_empty() &&
           end >= found.total() + entries_[index + 1].hole_size) {
        found.data_size += entries_[index + 1].total();
        remove_entry(index + 1);
    }
    // Extend past the entry's end into the next hole.
    if (end > found.total()) {
        const std::size_t excess = end - found.total();
        found.data_size += excess;
        if (index + 1 < kMaxEntries && !entries_[index + 1].is_empty()) {
            // The loop stopped because the range falls short of the next data, so the excess is
            // smaller than this hole and the subtraction can't wrap. In the example above the
            // excess is 1, leaving (0, 13) and (1, 6).
            entries_[index + 1].hole_size -= excess;
        }
    }
    return {};
}

std::size_t Assembler::pop_front() {
    const RangeEntry front = entries_[0];
    // Data behind a hole can't be delivered yet, so nothing is removed.
    if (front.hole_size != 0 || front.data_size == 0) {
        return 0;
    }
    remove_entry(0);
    return front.data_size;
}

std::expected<std::size_t, TooManyHoles> Assembler::insert_then_pop_front(std::size_t offset, std::size_t size) {
    RangeEntry& front = entries_[0];
    // In-order data that ends before the buffered data only shortens the hole: with (10, 5),
    // inserting 4 gives (6, 5) and returns 4. No entry is needed, so this works even when all of
    // them are in use.
    if (offset == 0 && size < front.hole_size) {
        front.hole_size -= size;
        return size;
    }
    if (auto inserted = insert_range(offset, size); !inserted) {
        return std::unexpected(inserted.error());
    }
    return pop_front();
}

AssembledRanges Assembler::ranges(std::size_t origin) const {
    AssembledRanges out;
    std::size_t at = origin;
    for (const RangeEntry& entry : entries_) {
        if (entry.is_empty()) {
            break;
        }
        // Holes only move the position forward. Entries (0, 13) and (1, 6) with origin 100 give
        // 100 to 113 and 114 to 120, the end being exclusive.
        at += entry.hole_size;
        out.items_[out.count_++] = AssembledRange{at, at + entry.data_size};
        at += entry.data_size;
    }
    return out;
}

// Holes are written in parentheses and data bare, so (10, 5) and (5, 5) read "[ (10) 5 (5) 5 ]",
// and an assembler without entries reads "[ ]".
std::string to_string(const Assembler& assembler) {
    std::string out = "[ ";
    for (const RangeEntry& entry : assembler.entries()) {
        if (entry.is_empty()) {
            break;
        }
        if (entry.hole_size != 0) {
            out += fmt::format("({})", entry.hole_size);
        }
        if (entry.hole_size != 0 && entry.data_size != 0) {
            out += ' ';
        }
        if (entry.data_size != 0) {
            out += fmt::format("{}", entry.data_size);
        }
        out += ' ';
    }
    out += ']';
    return out;
}

}  // namespace korvane::tcpip::stack_buffers
