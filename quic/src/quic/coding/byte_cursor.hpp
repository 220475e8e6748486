// Read position over shared bytes, for the packet, frame and
// transport-parameter decoders. Every read consumes exactly its item or
// fails with `UnexpectedEnd`; after a failure the caller abandons the whole
// structure it was decoding.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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
    // Bytes [offset, offset + length) with the cursor's own reference to
    // them; the cursor is left empty, at its end.
    SharedBytes take_bytes(std::size_t offset, std::size_t length) {
        pos_ = 0;
        return std::move(bytes_).take_slice(offset, length);
    }

    std::expected<VarInt, CodingError> decode_varint() {
        std::uint64_t v;
        if (!read_varint(v)) {
            return std::unexpected(CodingError::UnexpectedEnd);
        }
        return VarInt::from_u64_unchecked(v);
    }
    // The varint at the read position into `value`; false, consuming
    // nothing, when it runs past the end.
    bool read_varint(std::uint64_t& value) {
        if (pos_ >= bytes_.size()) {
            return false;
        }
        const std::uint8_t* p = bytes_.data() + pos_;
        const std::size_t length = std::size_t{1} << (p[0] >> 6);
        if (bytes_.size() - pos_ < length) {
            return false;
        }
        value = read_varint_body(p, length);
        pos_ += length;
        return true;
    }
    // The varint at `p` into `value`, `p` moved past it; false, moving
    // nothing, when it runs past `end`. For decoders that walk a structure
    // on a pointer of their own.
    static bool take_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
        if (p >= end) {
            return false;
        }
        const std::size_t length = std::size_t{1} << (p[0] >> 6);
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        value = read_varint_body(p, length);
        p += length;
        return true;
    }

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
    // Moves the read position to `position`, at most the size.
    void seek(std::size_t position) { pos_ = position; }

private:
    // The value of the `length`-byte varint at `p`, its length bits masked.
    static std::uint64_t read_varint_body(const std::uint8_t* p, std::size_t length) {
        switch (length) {
            case 1: return p[0];
            case 2: return (std::uint64_t{p[0] & 0x3fu} << 8) | p[1];
            case 4: {
                std::uint32_t v;
                std::memcpy(&v, p, sizeof v);
                if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
                return v & 0x3fff'ffffu;
            }
            default: {
                std::uint64_t v;
                std::memcpy(&v, p, sizeof v);
                if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
                return v & 0x3fff'ffff'ffff'ffffu;
            }
        }
    }

    // Big-endian unsigned integer of `n` bytes.
    std::expected<std::uint64_t, CodingError> read_be(std::size_t n);

    SharedBytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace korvane::quic
