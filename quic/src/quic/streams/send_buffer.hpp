// The send buffer of one stream: written bytes kept until the peer
// acknowledges them, and the choice of which range the next STREAM frame
// carries (ranges to send again first, then data never sent). Storage is
// returned as acknowledgements arrive at the front: a written segment's
// storage is kept for the next write while bytes are in flight, and given
// back once everything written is acknowledged. Shared bytes handed over
// by the writer are kept as they are, without a copy, and let go of once
// acknowledged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quic/coding/ring_queue.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/ranges/ordered_range_set.hpp"

namespace korvane::quic::streams {

struct StreamRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool encode_length = false;  // the frame must carry an explicit length
    friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

// The largest spare a drained buffer keeps: enough for a packet-sized
// message, the usual write of a stream that carries one message, so that
// the next stream given this buffer writes without allocating.
inline constexpr std::size_t kKeptSpareBytes = 4 * 1024;

class StreamSendBuffer {
public:
    // Appends a copy of `bytes` as one owned segment.
    void write(std::span<const std::uint8_t> bytes);
    // Appends `bytes` as one segment without copying them.
    void write_shared(SharedBytes bytes);

    // The range for the next STREAM frame given `room` bytes for offset,
    // length and data.
    StreamRange poll_transmit(std::uint64_t room);

    // Records the acknowledgement of [start, end); returns how many of its
    // bytes were not acknowledged before.
    std::uint64_t ack(std::uint64_t start, std::uint64_t end);

    // Marks [start, end) to be sent again.
    void retransmit(std::uint64_t start, std::uint64_t end);

    // After a 0-RTT replay everything sent so far goes out again as new data.
    void rewind_for_zero_rtt();

    // Empty again, as made, for the next stream; keeps the segment ring when
    // it is the usual small one, and one small spare segment's storage. False,
    // leaving the buffer as it is, when the ring is larger (not worth
    // keeping).
    bool reset_for_reuse();

    // Copies bytes [start, end) (written, not yet acknowledged) to `out`.
    void copy_range(std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& out) const;

    bool has_unsent() const { return unsent_ != offset_ || !retransmits_.empty(); }
    bool fully_acknowledged() const { return unacked_len_ == 0; }
    bool has_retransmits() const { return !retransmits_.empty(); }

    std::uint64_t offset() const { return offset_; }
    std::uint64_t unsent() const { return unsent_; }
    std::uint64_t max_sent() const { return max_sent_; }
    std::uint64_t unacked_len() const { return unacked_len_; }
    std::size_t segment_count() const { return segments_.size(); }

private:
    // One written piece: storage of its own, or shared bytes handed over.
    struct Segment {
        std::vector<std::uint8_t> owned;
        SharedBytes shared;
        std::span<const std::uint8_t> bytes() const { return shared.empty() ? std::span(owned) : shared.span(); }
        std::size_t size() const { return shared.empty() ? owned.size() : shared.size(); }
    };

    void drop_front(std::uint64_t length);
    // Keeps the storage of an acknowledged segment for a later write.
    void keep_spare(std::vector<std::uint8_t>&& segment);
    // Of the spares, only the largest small one stays (in the first place):
    // what an empty buffer holds on to.
    void keep_small_spare();

    // Spare segment storage kept while bytes are in flight; once the buffer
    // empties, at most one small one.
    static constexpr std::size_t kSpares = 4;

    RingQueue<Segment> segments_;
    std::array<std::vector<std::uint8_t>, kSpares> spares_;
    std::uint64_t front_skip_ = 0;  // bytes of the first segment already acknowledged
    std::uint64_t unacked_len_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t unsent_ = 0;
    std::uint64_t max_sent_ = 0;
    OrderedRangeSet acks_;
    OrderedRangeSet retransmits_;
    // Segments dropped from the front so far, and the segment (counted
    // from the first ever written) and stream offset the last copy ended
    // in, where the next one usually starts.
    std::uint64_t popped_segments_ = 0;
    mutable std::uint64_t copy_hint_segment_ = 0;
    mutable std::uint64_t copy_hint_start_ = 0;
};

}  // namespace korvane::quic::streams
