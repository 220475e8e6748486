/*
 * Implements the fixed-width and slice reads of the cursor. Each read checks the remaining length
 * before touching bytes and advances the position only on success, and the integer reads all go
 * through one big-endian loop.
 */
#include "quic/coding/byte_cursor.hpp"

#include <algorithm>

namespace korvane::quic {

// Accumulates from the most significant byte: 0x12 0x34 becomes 0x1234. More than 8 bytes would
// shift the first ones out, so n stays at 8 or below.
std::expected<std::uint64_t, CodingError> ByteCursor::read_be(std::size_t n) {
    if (remaining() < n) {
        return std::unexpected(CodingError::UnexpectedEnd);
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | bytes_[pos_ + i];
    }
    pos_ += n;
    return v;
}

std::expected<std::uint8_t, CodingError> ByteCursor::read_u8() {
    auto v = read_be(1);
    if (!v) {
        return std::unexpected(v.error());
    }
    // The cast loses nothing, since one byte was read; the wider reads below narrow in the same
    // way.
    return static_cast<std::uint8_t>(*v);
}

std::expected<std::uint16_t, CodingError> ByteCursor::read_u16() {
    auto v = read_be(2);
    if (!v) {
        return std::unexpected(v.error());
    }
    return static_cast<std::uint16_t>(*v);
}

std::expected<std::uint32_t, CodingError> ByteCursor::read_u32() {
    auto v = read_be(4);
    if (!v) {
        return std::unexpected(v.error());
    }
    return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, CodingError> ByteCursor::read_u64() {
    return read_be(8);
}

std::expected<std::array<std::uint8_t, 16>, CodingError> ByteCursor::read_16_bytes() {
    if (remaining() < 16) {
        return std::unexpected(CodingError::UnexpectedEnd);
    }
    std::array<std::uint8_t, 16> out{};
    std::copy_n(bytes_.data() + pos_, 16, out.begin());
    pos_ += 16;
    return out;
}

std::expected<SharedBytes, CodingError> ByteCursor::take(std::size_t n) {
    if (remaining() < n) {
        return std::unexpected(CodingError::UnexpectedEnd);
    }
    SharedBytes out = bytes_.slice(pos_, n);
    pos_ += n;
    return out;
}

std::expected<SharedBytes, CodingError> ByteCursor::take_length_prefixed() {
    auto length = decode_varint();
    if (!length) {
        return std::unexpected(length.error());
    }
    // Compared as 64-bit values before the cast, so a huge length cannot be truncated into a small
    // one. On this failure the length prefix has already been consumed.
    if (length->value() > remaining()) {
        return std::unexpected(CodingError::UnexpectedEnd);
    }
    return take(static_cast<std::size_t>(length->value()));
}

SharedBytes ByteCursor::take_rest() {
    SharedBytes out = bytes_.slice_from(pos_);
    // Nothing remains afterwards, so a second call starts its slice at the end.
    pos_ = bytes_.size();
    return out;
}

}  // namespace korvane::quic
