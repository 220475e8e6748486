// What the peer has reported by SACK (RFC 2018) above the cumulative
// acknowledgement, so that retransmissions skip data the peer already
// holds, and the D-SACK test (RFC 2883) on a segment's SACK blocks. Part of
// every `TcpSocket`. The board keeps up to 32 disjoint ranges in a 64-bit
// running byte space instead of sequence numbers, which keeps it free of
// wrap-around; every search over the ranges halves. Allocates nothing.
#pragma once

#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/ip_wire/tcp.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::tcpip::socket::tcp {

using ip_wire::SeqNumber;
using ip_wire::TcpSackRange;

class SackScoreboard {
public:
    static constexpr std::size_t kMaxRanges = 32;

    // Bytes [start, end) of the running space.
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t end = 0;

        friend bool operator==(const Range&, const Range&) = default;
    };

    // Applies an acknowledgement: ranges at or below `ack` go, then every
    // block with left < right whose right edge lies above `ack` and at or
    // below `right_edge` (the highest sequence sent, within the send buffer)
    // is recorded from `ack` on and merged with the ranges it overlaps or
    // touches. With 32 ranges held a new range displaces the highest one,
    // unless it would itself be the highest. An acknowledgement below the
    // last one leaves the board alone.
    void update(SeqNumber ack, SeqNumber right_edge, std::span<const std::optional<TcpSackRange>> blocks);
    // The sequence just past the range `seq` lies in; `seq` when it lies in
    // none.
    SeqNumber scoreboard_skip(SeqNumber seq) const;
    // `size` cut so that a segment starting at `seq` ends where the next
    // range begins.
    std::size_t scoreboard_limit(SeqNumber seq, std::size_t size) const;
    // Forgets everything (a retransmission timeout, a reset, a new
    // connection).
    void scoreboard_clear() { *this = SackScoreboard{}; }
    // Whether some range ends beyond `seq`.
    bool has_range_beyond(SeqNumber seq) const;

    bool is_valid() const { return valid_; }
    // The last acknowledgement applied and its place in the running space.
    SeqNumber base() const { return base_; }
    std::uint64_t base_offset() const { return offset_; }
    std::span<const Range> ranges() const { return {ranges_.data(), count_}; }

private:
    // The running-space offset of `seq`, which lies at or after the base.
    std::optional<std::uint64_t> offset_of(SeqNumber seq) const;
    // Index of the range holding `offset`, or none.
    std::optional<std::size_t> range_holding(std::uint64_t offset) const;
    void merge(Range range);
    // Drops ranges ending at or below `offset` and raises the first start.
    void trim_below(std::uint64_t offset);

    bool valid_ = false;
    SeqNumber base_;
    std::uint64_t offset_ = 0;
    std::array<Range, kMaxRanges> ranges_{};
    std::size_t count_ = 0;
};

// Whether the first SACK block reports a duplicate (RFC 2883): it is
// non-empty and ends at or below `ack`, or a second block lies above `ack`
// within the data sent (up to `highest_sent`) and contains it. Gives the
// first block's length when it does.
std::optional<std::uint32_t> detect_dsack(SeqNumber ack, SeqNumber highest_sent,
                                          std::span<const std::optional<TcpSackRange>> blocks);

}  // namespace korvane::tcpip::socket::tcp
