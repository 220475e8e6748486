#include "tcpip/stack_buffers/ring_buffer.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/checksum.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::tcpip::stack_buffers {

RingBuffer::RingBuffer(std::size_t capacity) : storage_(capacity) {}

std::size_t RingBuffer::write_position() const {
    return capacity() == 0 ? 0 : (read_at_ + len_) % capacity();
}

std::size_t RingBuffer::contiguous_window() const {
    return std::min(capacity() - write_position(), window());
}

std::size_t RingBuffer::contiguous_allocated() const {
    return std::min(capacity() - read_at_, len_);
}

void RingBuffer::clear() {
    read_at_ = 0;
    len_ = 0;
}

void RingBuffer::append_contiguous(std::span<const std::uint8_t> data) {
    // The library's block copy: the element-wise copy this replaces was
    // compiled into a loop of 16-byte moves, half the speed on the stream
    // buffers' runs of many kilobytes.
    if (!data.empty()) {
        std::memcpy(storage_.data() + write_position(), data.data(), data.size());
    }
    len_ += data.size();
}

std::size_t RingBuffer::push_slice(std::span<const std::uint8_t> data) {
    if (is_empty()) {
        read_at_ = 0;
    }
    const std::size_t first = std::min(data.size(), contiguous_window());
    append_contiguous(data.first(first));
    const std::size_t second = std::min(data.size() - first, contiguous_window());
    append_contiguous(data.subspan(first, second));
    return first + second;
}

std::size_t RingBuffer::write_ahead(std::size_t offset, std::span<const std::uint8_t> data) {
    if (capacity() == 0 || offset > window()) {
        return 0;
    }
    const std::size_t room = window() - offset;
    const std::size_t start = (read_at_ + len_ + offset) % capacity();
    const std::size_t first = std::min({data.size(), room, capacity() - start});
    std::copy_n(data.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(start));
    std::size_t second = 0;
    if (first < data.size() && room > first) {
        const std::size_t at = (start + first) % capacity();
        second = std::min({data.size() - first, room - first, capacity() - at});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(first), second,
                    storage_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return first + second;
}

std::optional<std::uint16_t> RingBuffer::write_ahead_summed(std::span<const std::uint8_t> data) {
    if (data.size() > window()) {
        return std::nullopt;
    }
    if (data.empty()) {
        return std::uint16_t{0};
    }
    const std::size_t start = write_position();
    const std::size_t first = std::min(data.size(), capacity() - start);
    const std::span<std::uint8_t> storage(storage_);
    const std::uint16_t front = ip_wire::copy_with_checksum(data.first(first), storage.subspan(start, first));
    if (first == data.size()) {
        return front;
    }
    // The rest wraps to position 0, where the free space goes on.
    const std::span<const std::uint8_t> rest = data.subspan(first);
    const std::uint16_t back = ip_wire::copy_with_checksum(rest, storage.first(rest.size()));
    return ip_wire::append_checksum(front, first, back);
}

void RingBuffer::commit_ahead(std::size_t count) {
    if (count > window()) {
        invariant_failed("assertion failed: count <= self.window()");
    }
    len_ += count;
}

std::span<const std::uint8_t> RingBuffer::front_run(std::size_t max) const {
    const std::size_t size = std::min(max, contiguous_allocated());
    return std::span<const std::uint8_t>(storage_).subspan(read_at_, size);
}

void RingBuffer::advance_read(std::size_t taken, std::size_t offered) {
    if (taken > offered) {
        invariant_failed("assertion failed: size <= max_size");
    }
    if (taken == 0) {
        return;
    }
    read_at_ = (read_at_ + taken) % capacity();
    len_ -= taken;
}

std::span<const std::uint8_t> RingBuffer::take_contiguous(std::size_t max) {
    const std::span<const std::uint8_t> run = front_run(max);
    advance_read(run.size(), run.size());
    return run;
}

std::span<const std::uint8_t> RingBuffer::peek_contiguous(std::size_t offset, std::size_t size) const {
    if (capacity() == 0 || offset > len_) {
        return {};
    }
    const std::size_t start = (read_at_ + offset) % capacity();
    const std::size_t run = std::min({size, len_ - offset, capacity() - start});
    return std::span<const std::uint8_t>(storage_).subspan(start, run);
}

std::size_t RingBuffer::discard_front(std::size_t count) {
    const std::size_t dropped = std::min(count, len_);
    if (dropped > 0) {
        read_at_ = (read_at_ + dropped) % capacity();
        len_ -= dropped;
    }
    return dropped;
}

std::size_t RingBuffer::move_from(RingBuffer& source, std::size_t max) {
    if (&source == this) {
        return 0;
    }
    if (is_empty()) {
        read_at_ = 0;
    }
    std::size_t limit = std::min(max, contiguous_window());
    std::size_t moved = 0;
    for (int run = 0; run < 2 && limit > 0; ++run) {
        const std::span<const std::uint8_t> from = source.front_run(limit);
        append_contiguous(from);
        source.advance_read(from.size(), from.size());
        limit -= from.size();
        moved += from.size();
    }
    return moved;
}

}  // namespace korvane::tcpip::stack_buffers
