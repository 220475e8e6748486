// The fixed-capacity byte ring under every TCP receive and send buffer and
// the stream-side buffers of the TCP front end. Storage is allocated once at
// creation; every operation copies in at most two runs, and writing into an
// empty ring starts again at position 0 so that whole-buffer reads and
// writes stay contiguous. A plain single-owner value without locking: the
// socket or stream that owns it guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::tcpip::stack_buffers {

class RingBuffer {
public:
    // Capacity 0 is allowed: every operation then does nothing.
    explicit RingBuffer(std::size_t capacity);

    std::size_t capacity() const { return storage_.size(); }
    std::size_t len() const { return len_; }
    // Free bytes.
    std::size_t window() const { return capacity() - len_; }
    // Free bytes that can be written at the write position without wrapping.
    std::size_t contiguous_window() const;
    bool is_empty() const { return len_ == 0; }
    bool is_full() const { return len_ == capacity(); }
    // Read position and length back to 0.
    void clear();

    // Copies as much of `data` as fits and returns the count (0 when full).
    std::size_t push_slice(std::span<const std::uint8_t> data);

    // Copies `data` into the free space `offset` bytes past the write
    // position without changing the length (out-of-order receive data);
    // nothing when `offset` is beyond the window, else at most window -
    // offset bytes. Returns the count written.
    std::size_t write_ahead(std::size_t offset, std::span<const std::uint8_t> data);
    // Makes `count` bytes written with `write_ahead` part of the contents;
    // a fatal assertion when `count` exceeds the window.
    void commit_ahead(std::size_t count);
    // `write_ahead` at the write position of the whole of `data`, summed as
    // it is copied: gives its Internet checksum sum (as `internet_checksum`
    // gives it), one pass where a check and a copy would take two. The
    // bytes stay outside the contents until `commit_ahead`; left
    // uncommitted, the next write simply overwrites them. None, and nothing
    // written, when `data` is longer than the window.
    std::optional<std::uint16_t> write_ahead_summed(std::span<const std::uint8_t> data);

    // Offers up to `max` bytes from the read position as one run to
    // `consume`, which returns how many it took (a fatal assertion when more
    // than offered); those bytes leave the ring. Returns the count taken.
    template <typename Consume>
    std::size_t take_contiguous(std::size_t max, Consume&& consume) {
        const std::span<const std::uint8_t> run = front_run(max);
        const std::size_t taken = consume(run);
        advance_read(taken, run.size());
        return taken;
    }
    // Takes the whole run offered; the bytes stay readable until the next
    // write.
    std::span<const std::uint8_t> take_contiguous(std::size_t max);

    // Up to `size` bytes starting `offset` bytes after the read position, as
    // one run within the contents; empty when `offset` is beyond the length.
    std::span<const std::uint8_t> peek_contiguous(std::size_t offset, std::size_t size) const;

    // Drops up to `count` bytes from the front; returns the count dropped.
    std::size_t discard_front(std::size_t count);

    // Moves up to `max` bytes from the front of `source` to this ring's write
    // position, no more than this ring's contiguous window; returns the
    // count.
    std::size_t move_from(RingBuffer& source, std::size_t max);

private:
    std::size_t write_position() const;
    std::size_t contiguous_allocated() const;
    std::span<const std::uint8_t> front_run(std::size_t max) const;
    void advance_read(std::size_t taken, std::size_t offered);
    // Appends `data`, which fits the contiguous window.
    void append_contiguous(std::span<const std::uint8_t> data);

    std::vector<std::uint8_t> storage_;
    std::size_t read_at_ = 0;
    std::size_t len_ = 0;
};

}  // namespace korvane::tcpip::stack_buffers
