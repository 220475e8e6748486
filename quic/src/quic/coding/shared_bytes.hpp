// Immutable, reference-counted bytes with cheap sub-ranges. A received
// datagram is stored once; headers, frames, tokens, reasons and stream data
// decoded from it are views into that one buffer, so decoding never copies
// payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::quic {

class SharedBytes {
public:
    SharedBytes() = default;

    // Takes ownership of `bytes`.
    static SharedBytes from_vector(std::vector<std::uint8_t> bytes);
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes copy_of(std::string_view text);
    // A view of `bytes`, which `owner` keeps alive: bytes owned by another
    // kind of buffer, handed over without a copy.
    static SharedBytes owned_by(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
        return SharedBytes{std::move(owner), bytes.data(), bytes.size()};
    }
    // A view of bytes [offset, offset + size) of `owner`.
    static SharedBytes view(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t offset,
                            std::size_t size) {
        const std::uint8_t* data = owner->data() + offset;
        return SharedBytes{std::move(owner), data, size};
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }

    // Bytes [offset, offset + length) of this view; the caller keeps the
    // range inside the view.
    SharedBytes slice(std::size_t offset, std::size_t length) const {
        return SharedBytes{owner_, data_ + offset, length};
    }
    SharedBytes slice_from(std::size_t offset) const { return slice(offset, size_ - offset); }
    // The same bytes with this view's own reference to them, no new one
    // taken; this view is left empty.
    SharedBytes take_slice(std::size_t offset, std::size_t length) && {
        SharedBytes out{std::move(owner_), data_ + offset, length};
        data_ = nullptr;
        size_ = 0;
        return out;
    }

    // The bytes as text, for reasons and diagnostics.
    std::string_view as_chars() const { return {reinterpret_cast<const char*>(data_), size_}; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

private:
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace korvane::quic
