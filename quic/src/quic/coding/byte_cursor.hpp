// Read position over shared bytes, for the packet, frame and
// transport-parameter decoders. Every read consumes exactly its item or
// fails with `UnexpectedEnd`; after a failure the caller abandons the whole
// structure it was decoding.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "quic/coding/shared_bytes.hpp"
#include "quic/coding/varint.hpp"

namespace korvane::quic {

class ByteCursor {
public:
    explicit ByteCursor(SharedBytes bytes) : bytes_(std::move(bytes)) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool has_remaining() const { return pos_ < bytes_.size(); }
    const SharedBytes& bytes() const { return bytes_; }

    std::expected<VarInt, CodingError> decode_varint();
    std::expected<std::uint8_t, CodingError> read_u8();
    std::expected<std::uint16_t, CodingError> read_u16();
    std::expected<std::uint32_t, CodingError> read_u32();
    std::expected<std::uint64_t, CodingError> read_u64();
    std::expected<std::array<std::uint8_t, 16>, CodingError> read_16_bytes();
    // The next `n` bytes as a shared sub-range.
    std::expected<SharedBytes, CodingError> take(std::size_t n);
    // A varint length L, then L bytes as a shared sub-range.
    std::expected<SharedBytes, CodingError> take_length_prefixed();
    // Every byte left.
    SharedBytes take_rest();

private:
    // Big-endian unsigned integer of `n` bytes.
    std::expected<std::uint64_t, CodingError> read_be(std::size_t n);

    SharedBytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace korvane::quic
