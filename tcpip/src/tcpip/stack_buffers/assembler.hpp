// Which byte ranges beyond the in-order point of a TCP receive buffer have
// already arrived: at most four separate data ranges, each stored as the
// hole before it and its own size, relative to the end of the previous one.
// The TCP socket keeps the origin at its in-order receive point and builds
// its SACK blocks from `ranges`. A plain single-owner value that never
// allocates.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::tcpip::stack_buffers {

// A range that would need a fifth entry; the assembler is left unchanged.
struct TooManyHoles {
    // "too many holes".
    std::string_view message() const;

    friend bool operator==(TooManyHoles, TooManyHoles) = default;
};

std::ostream& operator<<(std::ostream& os, TooManyHoles error);

// A hole followed by data; both sizes 0 marks an unused entry.
struct RangeEntry {
    std::size_t hole_size = 0;
    std::size_t data_size = 0;

    bool is_empty() const { return hole_size == 0 && data_size == 0; }
    std::size_t total() const { return hole_size + data_size; }

    friend bool operator==(const RangeEntry&, const RangeEntry&) = default;
};

// A data range as [start, end).
struct AssembledRange {
    std::size_t start = 0;
    std::size_t end = 0;

    friend bool operator==(const AssembledRange&, const AssembledRange&) = default;
};

// The data ranges of an assembler, in order.
class AssembledRanges {
public:
    const AssembledRange* begin() const { return items_.data(); }
    const AssembledRange* end() const { return items_.data() + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const AssembledRange& operator[](std::size_t index) const { return items_[index]; }

private:
    friend class Assembler;
    std::array<AssembledRange, 4> items_{};
    std::size_t count_ = 0;
};

class Assembler {
public:
    static constexpr std::size_t kMaxEntries = 4;

    Assembler() = default;

    // Records that bytes [offset, offset + size) past the origin are
    // present, joining ranges that touch or overlap. Size 0 changes nothing.
    std::expected<void, TooManyHoles> insert_range(std::size_t offset, std::size_t size);
    // When data starts at the origin, removes that range and returns its
    // size (the origin then moves past it); otherwise 0.
    std::size_t pop_front();
    // The receive path's entry: a segment at offset 0 shorter than the hole
    // in front only shrinks that hole; anything else is inserted. Returns
    // the bytes now in order at the origin (which the caller moves past).
    std::expected<std::size_t, TooManyHoles> insert_then_pop_front(std::size_t offset, std::size_t size);

    // The data ranges, shifted by `origin`.
    AssembledRanges ranges(std::size_t origin) const;
    // No entry holds data.
    bool is_empty() const { return entries_[0].is_empty(); }
    const std::array<RangeEntry, kMaxEntries>& entries() const { return entries_; }

    friend bool operator==(const Assembler&, const Assembler&) = default;

private:
    // Shifts entries [from, end) one place towards the end; the last falls
    // off.
    void open_slot(std::size_t at);
    // Removes entry `at`, emptying the tail.
    void remove_entry(std::size_t at);

    std::array<RangeEntry, kMaxEntries> entries_{};
};

// The trace form: "[ ", then for each entry in use its hole in parentheses
// (when non-zero) and its data size (when non-zero) separated by a space,
// each followed by a space, then "]". Holes and data (0, 5), (3, 2) read
// "[ 5 (3) 2 ]".
std::string to_string(const Assembler& assembler);

}  // namespace korvane::tcpip::stack_buffers

template <>
struct fmt::formatter<korvane::tcpip::stack_buffers::Assembler> : fmt::formatter<std::string_view> {
    auto format(const korvane::tcpip::stack_buffers::Assembler& assembler, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::stack_buffers::to_string(assembler), ctx);
    }
};
