/*
 * Holds the written bytes of one stream until they are acknowledged and decides which range goes
 * out next. Writes append segments at offset_, poll_transmit picks a range, copy_range fetches its
 * bytes, and ack releases segments from the front. The held bytes span from offset_ - unacked_len_
 * to offset_, and front_skip_ counts the bytes of the first segment that are already released.
 * Storage of released segments is kept in spares_ for later writes.
 */
#include "quic/streams/send_buffer.hpp"

#include <algorithm>

#include "quic/coding/invariant.hpp"
#include "quic/coding/varint.hpp"

namespace korvane::quic::streams {

namespace {

// Largest segment ring, in slots, that is kept once the buffer runs empty or is reused.
constexpr std::size_t kKeptSlots = 16;

}  // namespace

void StreamSendBuffer::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // The smallest spare that holds the bytes, or new storage.
    std::vector<std::uint8_t>* spare = nullptr;
    for (std::vector<std::uint8_t>& candidate : spares_) {
        // Only a spare with enough capacity qualifies, so assigning into it does not reallocate;
        // taking the tightest fit leaves larger spares for larger writes.
        if (candidate.capacity() >= bytes.size() && (spare == nullptr || candidate.capacity() < spare->capacity())) {
            spare = &candidate;
        }
    }
    Segment& segment = segments_.emplace_back();
    if (spare != nullptr) {
        spare->assign(bytes.begin(), bytes.end());
        segment.owned = std::move(*spare);
        *spare = {};
    } else {
        segment.owned.assign(bytes.begin(), bytes.end());
    }
    offset_ += bytes.size();
    unacked_len_ += bytes.size();
}

void StreamSendBuffer::write_shared(SharedBytes bytes) {
    // Empty writes never create a segment, so drop_front can take an empty shared part to mean
    // that the segment owns its storage.
    if (bytes.empty()) return;
    offset_ += bytes.size();
    unacked_len_ += bytes.size();
    segments_.emplace_back().shared = std::move(bytes);
}

StreamRange StreamSendBuffer::poll_transmit(std::uint64_t room) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const bool resend = !retransmits_.empty();
    if (resend) {
        // Lost ranges go out before unsent data.
        const ByteRange r = *retransmits_.pop_lowest_range();
        start = r.first;
        end = r.second;
    } else {
        start = unsent_;
        // After a rewind the range stops at max_sent_, so one frame never mixes bytes sent before
        // with new ones.
        end = unsent_ < max_sent_ ? max_sent_ : offset_;
    }
    // Offset 0 is left out of a STREAM frame and costs no room. The min here and below makes a
    // tight room end at 0 instead of wrapping.
    if (start != 0) room -= std::min<std::uint64_t>(room, varint_size(start));
    // A frame that fills the room can omit its length; a shorter one needs it, and 8 bytes, the
    // largest varint, are set aside. For [100, 1095) with room 1000, the offset takes 2 and 995 <
    // 998, so room drops to 990 and the frame stops at 1090.
    const bool encode_length = end - start < room;
    if (encode_length) room -= std::min<std::uint64_t>(room, 8);
    std::uint64_t limit;
    if (__builtin_add_overflow(start, room, &limit)) limit = UINT64_MAX;
    const std::uint64_t stop = std::min(limit, end);
    if (resend) {
        // The part that did not fit, [1090, 1095) in that example, waits for the next call.
        if (stop < end) retransmits_.insert_range(stop, end);
    } else {
        unsent_ = stop;
    }
    return StreamRange{start, stop, encode_length};
}

// Returns how many bytes are acknowledged for the first time. With the front at 30, [60, 80) is
// parked in acks_ and yields 20; a later [30, 70) overlaps it by 10, yields 30, and lets the front
// move to 80.
std::uint64_t StreamSendBuffer::ack(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t base = offset_ - unacked_len_;
    // Clamping both ends to the front makes an acknowledgement of bytes already released count as
    // zero.
    const std::uint64_t from = std::max(start, base);
    const std::uint64_t to = std::max(end, base);
    std::uint64_t fresh = to - from;
    if (from == base && acks_.empty()) {
        // In order at the front with nothing acknowledged beyond it: the
        // range leaves at once, as it would after passing through `acks_`.
        if (from < to) drop_front(to - from);
        return fresh;
    }
    if (from < to) {
        auto overlaps = acks_.insert_with_overlaps(from, to);
        while (const std::optional<ByteRange> seen = overlaps.next_overlap())
            fresh -= seen->second - seen->first;
    }
    // Releases ranges for as long as the lowest one starts exactly at the front; a gap stops it,
    // since segments leave only in order.
    for (;;) {
        const std::optional<ByteRange> lowest = acks_.lowest_range();
        const std::uint64_t front = offset_ - unacked_len_;
        if (!lowest || lowest->first != front) break;
        acks_.pop_lowest_range();
        drop_front(lowest->second - lowest->first);
    }
    return fresh;
}

void StreamSendBuffer::drop_front(std::uint64_t length) {
    if (length > unacked_len_) {
        // Acknowledged bytes that were never written: a caller fault.
        invariant_failed("Expected buffered data");
    }
    unacked_len_ -= length;
    // Dropping 10 bytes from segments of 10 and 20 with front_skip_ at 4 uses up the 6 left in the
    // first, pops it, and leaves front_skip_ at 4 in the second.
    while (length > 0) {
        Segment& first = segments_.front();
        const std::uint64_t available = first.size() - front_skip_;
        if (length >= available) {
            length -= available;
            // Shared bytes are not this buffer's own storage, so only owned segments are offered
            // as spares.
            if (first.shared.empty()) keep_spare(std::move(first.owned));
            segments_.pop_front();
            // Counts all segments ever popped, which keeps the segment number in the copy hint
            // meaningful after the ring shifts.
            ++popped_segments_;
            front_skip_ = 0;
        } else {
            front_skip_ += length;
            length = 0;
        }
    }
    if (segments_.empty()) {
        // A ring grown by a burst of small writes is given back; the usual
        // small one is kept for the next write.
        if (segments_.capacity() > kKeptSlots) segments_.release();
        keep_small_spare();
    }
}

// Keeps the largest spare within kKeptSpareBytes, frees the others and leaves the kept one in slot
// 0, where reset_for_reuse picks it up.
void StreamSendBuffer::keep_small_spare() {
    std::vector<std::uint8_t> kept;
    for (std::vector<std::uint8_t>& spare : spares_) {
        if (spare.capacity() <= kKeptSpareBytes && spare.capacity() > kept.capacity()) kept = std::move(spare);
    }
    spares_ = {};
    spares_[0] = std::move(kept);
}

void StreamSendBuffer::keep_spare(std::vector<std::uint8_t>&& segment) {
    // In place of an empty spare or, failing that, of a smaller one.
    std::vector<std::uint8_t>* smallest = &spares_[0];
    for (std::vector<std::uint8_t>& spare : spares_) {
        if (spare.capacity() < smallest->capacity()) smallest = &spare;
    }
    // A segment no larger than every spare is left alone and is freed when the caller pops it.
    if (smallest->capacity() < segment.capacity()) {
        segment.clear();
        *smallest = std::move(segment);
    }
}

bool StreamSendBuffer::reset_for_reuse() {
    // Refuses before touching anything, so the buffer is unchanged when this returns false.
    if (segments_.capacity() > kKeptSlots) return false;
    RingQueue<Segment> ring = std::move(segments_);
    ring.clear();
    keep_small_spare();
    std::vector<std::uint8_t> spare = std::move(spares_[0]);
    *this = StreamSendBuffer();
    segments_ = std::move(ring);
    spares_[0] = std::move(spare);
    return true;
}

void StreamSendBuffer::retransmit(std::uint64_t start, std::uint64_t end) {
    if (start < end) retransmits_.insert_range(start, end);
}

void StreamSendBuffer::rewind_for_zero_rtt() {
    // Remembers how far sending had come before the rewind; poll_transmit uses it to tell repeated
    // bytes from new ones.
    max_sent_ = std::max(max_sent_, unsent_);
    unsent_ = 0;
}

void StreamSendBuffer::copy_range(std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& out) const {
    const std::uint64_t base = offset_ - unacked_len_;
    const std::uint64_t from_offset = std::max(start, base);
    // Frames mostly follow one another: start at the segment the last copy
    // ended in when the range begins there or later.
    std::size_t i = 0;
    std::uint64_t position = base - front_skip_;  // where segment i starts
    // The hint holds only if its segment has not been popped and starts at or before the range;
    // otherwise the walk begins at the front.
    if (copy_hint_segment_ >= popped_segments_ && copy_hint_segment_ - popped_segments_ < segments_.size() &&
        copy_hint_start_ <= from_offset) {
        i = static_cast<std::size_t>(copy_hint_segment_ - popped_segments_);
        position = copy_hint_start_;
    }
    for (; i < segments_.size() && position < end; ++i) {
        const std::span<const std::uint8_t> segment = segments_[i].bytes();
        const std::uint64_t seg_end = position + segment.size();
        if (seg_end > from_offset) {
            // Offsets are made relative to the segment. Copying [5, 15) from segments starting at
            // 0 and 10 takes bytes 5 to 10 of the first and 0 to 5 of the second, and the hint
            // then names the second, where a copy from 15 resumes.
            const std::uint64_t from = std::max(from_offset, position) - position;
            const std::uint64_t to = std::min(end, seg_end) - position;
            out.insert(out.end(), segment.begin() + static_cast<std::ptrdiff_t>(from),
                       segment.begin() + static_cast<std::ptrdiff_t>(to));
            copy_hint_segment_ = popped_segments_ + i;
            copy_hint_start_ = position;
        }
        position = seg_end;
    }
}

}  // namespace korvane::quic::streams
