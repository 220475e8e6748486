/*
 * Each view is a share of one buffer plus an offset and a size, so splitting, shortening and
 * freezing only move bounds and copy no bytes.
 */
#include "quic/coding/packet_bytes.hpp"

#include <algorithm>

namespace korvane::quic {

PacketBytes::PacketBytes(std::vector<std::uint8_t> bytes)
    : owner_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))), size_(owner_->size()) {}

PacketBytes::PacketBytes(std::shared_ptr<std::vector<std::uint8_t>> owner)
    : owner_(std::move(owner)), size_(owner_ ? owner_->size() : 0) {}

PacketBytes::PacketBytes(std::shared_ptr<std::vector<std::uint8_t>> owner, std::size_t offset, std::size_t size)
    : owner_(std::move(owner)) {
    const std::size_t held = owner_ ? owner_->size() : 0;
    offset_ = std::min(offset, held);
    // Clamping the offset first keeps `held - offset_` from wrapping: with 10 bytes held, offset 8
    // and size 5 give [8, 10).
    size_ = std::min(size, held - offset_);
}

PacketBytes PacketBytes::split_off(std::size_t at) {
    at = std::min(at, size_);
    PacketBytes rest;
    rest.owner_ = owner_;
    rest.offset_ = offset_ + at;
    rest.size_ = size_ - at;
    size_ = at;
    return rest;
}

void PacketBytes::truncate(std::size_t length) {
    size_ = std::min(size_, length);
}

SharedBytes PacketBytes::freeze() const {
    if (!owner_) {
        return {};
    }
    return SharedBytes::view(owner_, offset_, size_);
}

SharedBytes PacketBytes::take_frozen() {
    if (!owner_) {
        return {};
    }
    // The bounds are saved before they are zeroed, so the result keeps the range while this view
    // ends with no buffer and size 0.
    const std::size_t offset = offset_;
    const std::size_t size = size_;
    offset_ = 0;
    size_ = 0;
    return SharedBytes::view(std::move(owner_), offset, size);
}

}  // namespace korvane::quic
