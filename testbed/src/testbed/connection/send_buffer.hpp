// What one end of a testbed connection still has to send on one stream:
// byte chunks (copied in, or made from the byte pattern as they are needed)
// and the end of the stream. libngtcp2 sends from these bytes until the peer
// acknowledges them, so a chunk stays where it is until then and is freed
// after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace korvane::testbed::connection {

class SendBuffer {
public:
    void append(std::vector<std::uint8_t> bytes);
    // `count` bytes of the pattern, made chunk by chunk when they are sent.
    void append_pattern(std::uint64_t count);
    // The stream ends after what was appended.
    void finish();

    // The next unsent bytes (part of one chunk; empty when none are ready).
    std::span<const std::uint8_t> unsent();
    // Whether the end of the stream goes with the bytes `unsent` gave, if
    // they are all taken.
    bool fin_follows(std::size_t unsent_bytes) const;
    bool has_pending() const {
        return !abandoned_ && (write_offset_ < total_ || pattern_left_ > 0 || (fin_queued_ && !fin_written_));
    }
    // `count` bytes (and the end, when `fin`) went into packets.
    void consumed(std::size_t count, bool fin);
    // The peer acknowledged [offset, offset + length); acknowledgements come
    // in order, so the chunks below the contiguous end are freed.
    void acknowledged(std::uint64_t offset, std::uint64_t length);
    // Nothing more is sent (the stream was reset or stopped).
    void abandon();

    std::uint64_t written() const { return write_offset_; }
    bool fin_written() const { return fin_written_; }
    bool abandoned() const { return abandoned_; }

private:
    void make_pattern_chunk();

    std::deque<std::vector<std::uint8_t>> chunks_;
    std::uint64_t base_offset_ = 0;   // stream offset of chunks_.front()
    std::uint64_t total_ = 0;         // bytes held or freed so far
    std::uint64_t write_offset_ = 0;  // bytes handed to packets
    std::size_t write_index_ = 0;     // the chunk holding write_offset_
    std::uint64_t write_chunk_start_ = 0;
    std::uint64_t acked_ = 0;  // contiguous acknowledged prefix
    std::uint64_t pattern_left_ = 0;
    bool fin_queued_ = false;
    bool fin_written_ = false;
    bool abandoned_ = false;
};

}  // namespace korvane::testbed::connection
