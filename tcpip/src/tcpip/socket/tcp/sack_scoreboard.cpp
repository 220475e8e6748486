#include "tcpip/socket/tcp/sack_scoreboard.hpp"

#include <algorithm>
#include <limits>

namespace korvane::tcpip::socket::tcp {

namespace {

SeqNumber seq_of(std::uint32_t value) {
    return SeqNumber::from_u32(value);
}

}  // namespace

std::optional<std::uint64_t> SackScoreboard::offset_of(SeqNumber seq) const {
    if (seq < base_) {
        return std::nullopt;
    }
    return offset_ + (seq - base_);
}

std::optional<std::size_t> SackScoreboard::range_holding(std::uint64_t offset) const {
    // The last range starting at or before `offset`.
    const auto after = std::upper_bound(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(count_), offset,
                                        [](std::uint64_t value, const Range& r) { return value < r.start; });
    if (after == ranges_.begin()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(after - ranges_.begin()) - 1;
    if (offset >= ranges_[index].end) {
        return std::nullopt;
    }
    return index;
}

void SackScoreboard::trim_below(std::uint64_t offset) {
    // The first range ending above `offset`.
    const auto keep = std::upper_bound(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(count_), offset,
                                       [](std::uint64_t value, const Range& r) { return value < r.end; });
    const auto dropped = static_cast<std::size_t>(keep - ranges_.begin());
    std::move(keep, ranges_.begin() + static_cast<std::ptrdiff_t>(count_), ranges_.begin());
    count_ -= dropped;
    if (count_ > 0) {
        ranges_[0].start = std::max(ranges_[0].start, offset);
    }
}

void SackScoreboard::merge(Range range) {
    const auto begin = ranges_.begin();
    const auto end = ranges_.begin() + static_cast<std::ptrdiff_t>(count_);
    // Ranges that overlap or touch `range`: from the first ending at or after
    // its start to the last starting at or before its end.
    const auto first =
        std::lower_bound(begin, end, range.start, [](const Range& r, std::uint64_t v) { return r.end < v; });
    const auto last =
        std::upper_bound(first, end, range.end, [](std::uint64_t v, const Range& r) { return v < r.start; });
    const auto at = static_cast<std::size_t>(first - begin);
    if (first != last) {
        const Range joined{std::min(range.start, first->start), std::max(range.end, (last - 1)->end)};
        const auto merged = static_cast<std::size_t>(last - first);
        *first = joined;
        std::move(last, end, first + 1);
        count_ -= merged - 1;
        return;
    }
    if (count_ == kMaxRanges) {
        if (at == count_) {
            return;  // It would be the highest range: not recorded.
        }
        --count_;  // The highest range makes room.
    }
    std::move_backward(ranges_.begin() + static_cast<std::ptrdiff_t>(at),
                       ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
                       ranges_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
    ranges_[at] = range;
    ++count_;
}

void SackScoreboard::update(SeqNumber ack, SeqNumber right_edge, std::span<const std::optional<TcpSackRange>> blocks) {
    if (valid_) {
        if (ack < base_) {
            return;
        }
        const std::uint64_t advance = ack - base_;
        if (offset_ > std::numeric_limits<std::uint64_t>::max() - advance) {
            scoreboard_clear();
        } else {
            offset_ += advance;
            trim_below(offset_);
        }
    }
    base_ = ack;
    valid_ = true;
    for (const std::optional<TcpSackRange>& block : blocks) {
        if (!block) {
            continue;
        }
        SeqNumber left = seq_of(block->first);
        const SeqNumber right = seq_of(block->second);
        if (!(left < right) || !(right > ack) || right > right_edge) {
            continue;
        }
        left = std::max(left, ack);
        const std::uint64_t start = offset_ + (left - ack);
        const std::uint64_t end = offset_ + (right - ack);
        if (end < offset_) {
            continue;  // The running space would overflow; nothing to record.
        }
        merge(Range{start, end});
    }
}

SeqNumber SackScoreboard::scoreboard_skip(SeqNumber seq) const {
    const std::optional<std::uint64_t> offset = offset_of(seq);
    if (!valid_ || !offset) {
        return seq;
    }
    const std::optional<std::size_t> index = range_holding(*offset);
    if (!index) {
        return seq;
    }
    return seq + static_cast<std::size_t>(ranges_[*index].end - *offset);
}

std::size_t SackScoreboard::scoreboard_limit(SeqNumber seq, std::size_t size) const {
    const std::optional<std::uint64_t> offset = offset_of(seq);
    if (!valid_ || !offset) {
        return size;
    }
    const auto end = ranges_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto next = std::upper_bound(ranges_.begin(), end, *offset,
                                       [](std::uint64_t value, const Range& r) { return value < r.start; });
    if (next == end) {
        return size;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, next->start - *offset));
}

bool SackScoreboard::has_range_beyond(SeqNumber seq) const {
    if (count_ == 0) {
        return false;
    }
    const std::optional<std::uint64_t> offset = offset_of(seq);
    return !offset || ranges_[count_ - 1].end > *offset;
}

std::optional<std::uint32_t> detect_dsack(SeqNumber ack, SeqNumber highest_sent,
                                          std::span<const std::optional<TcpSackRange>> blocks) {
    if (blocks.empty() || !blocks[0]) {
        return std::nullopt;
    }
    const SeqNumber first_left = seq_of(blocks[0]->first);
    const SeqNumber first_right = seq_of(blocks[0]->second);
    if (!(first_left < first_right)) {
        return std::nullopt;
    }
    const auto length = static_cast<std::uint32_t>(first_right - first_left);
    if (first_right <= ack) {
        return length;
    }
    if (blocks.size() < 2 || !blocks[1]) {
        return std::nullopt;
    }
    const SeqNumber second_left = seq_of(blocks[1]->first);
    const SeqNumber second_right = seq_of(blocks[1]->second);
    const bool second_above_ack = second_left > ack && second_left < second_right && second_right <= highest_sent;
    if (second_above_ack && second_left <= first_left && first_right <= second_right) {
        return length;
    }
    return std::nullopt;
}

}  // namespace korvane::tcpip::socket::tcp
