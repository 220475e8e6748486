// Buffers for received datagrams that a receiver reuses instead of
// allocating one per datagram. A datagram's packets, and the stream and
// crypto data frozen out of them, share the datagram's buffer, so a buffer
// is reused only once the pool holds its last reference: it comes back when
// the connection (or the application reading a stream) lets go of the last
// view. The pool grows to `capacity` buffers; past that, while every pooled
// buffer is still held, a datagram gets a buffer of its own.
//
// A pool serves either `copy_in` (each datagram copied into a buffer of its
// own) or `take_free` (areas of one size that a socket receives into
// directly, the datagrams then viewed where they lie), never both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/coding/packet_bytes.hpp"

namespace korvane::quic {

class PacketBufferPool {
public:
    explicit PacketBufferPool(std::size_t capacity = 1024) : capacity_(capacity) {}

    // `datagram`, copied into a free pooled buffer.
    PacketBytes copy_in(std::span<const std::uint8_t> datagram);
    // A free pooled buffer of `size` bytes to receive into, or none while
    // the pool is full and every buffer in it is held. The pool hands it
    // out again only once the caller and every view of it let go.
    std::shared_ptr<std::vector<std::uint8_t>> take_free(std::size_t size);

    std::size_t pooled() const { return buffers_.size(); }

private:
    std::shared_ptr<std::vector<std::uint8_t>>* free_buffer(std::size_t size);

    std::size_t capacity_;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
    std::size_t next_ = 0;
};

}  // namespace korvane::quic
