// Mutable bytes of one received packet. Header protection and packet
// decryption work in place, so a received datagram stays one buffer from
// the socket to the frame decoder: coalesced packets are split off as views
// of it, and the decrypted payload is handed on as shared immutable bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/coding/shared_bytes.hpp"

namespace korvane::quic {

class PacketBytes {
public:
    PacketBytes() = default;
    explicit PacketBytes(std::vector<std::uint8_t> bytes);
    // All of `owner`'s bytes, shared with whoever else holds it.
    explicit PacketBytes(std::shared_ptr<std::vector<std::uint8_t>> owner);
    // Bytes [offset, offset + size) of `owner`, which holds them.
    PacketBytes(std::shared_ptr<std::vector<std::uint8_t>> owner, std::size_t offset, std::size_t size);

    std::uint8_t* data() { return owner_ ? owner_->data() + offset_ : nullptr; }
    const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data(), size_}; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }

    // Splits this view at `at`: keeps [0, at) and returns [at, size).
    PacketBytes split_off(std::size_t at);
    // Shortens the view to its first `length` bytes.
    void truncate(std::size_t length);
    // Drops the view's first `length` bytes (a header once it is read).
    void drop_front(std::size_t length) {
        length = length < size_ ? length : size_;
        offset_ += length;
        size_ -= length;
    }
    // An immutable view of the same bytes (no copy). Later in-place changes
    // through this object show through the view.
    SharedBytes freeze() const;
    // `freeze`, handing this view's hold on the buffer to the result; this
    // view is left empty.
    SharedBytes take_frozen();

private:
    std::shared_ptr<std::vector<std::uint8_t>> owner_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace korvane::quic
