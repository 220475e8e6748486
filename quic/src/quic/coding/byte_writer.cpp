/*
 * Appends integers, varints and raw bytes to the output buffer. Fixed-width writes above one byte
 * and all varints share one helper that grows the buffer and stores the value in network order.
 */
#include "quic/coding/byte_writer.hpp"

#include <cstring>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

// Grows the buffer once and stores the `n` low bytes of `v`, most
// significant first.
void write_be(OutputBuffer& out, std::uint64_t v, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    // Shifting puts the n wanted bytes at the top, and the swap brings them to the front of memory
    // on a little-endian host: 0x1234 with n = 2 stores 12 34. n must be 1 to 8.
    const std::uint64_t be = __builtin_bswap64(v << (8 * (8 - n)));
    std::memcpy(out.data() + at, &be, n);
}

}  // namespace

void encode_varint(OutputBuffer& out, VarInt v) {
    const std::uint64_t x = v.value();
    switch (varint_size(v)) {
        case 1: write_be(out, x, 1); break;
        // The top two bits carry the length: 300 is 0x012c and is stored as 41 2c.
        case 2: write_be(out, x | 0x4000, 2); break;
        case 4: write_be(out, x | 0x8000'0000, 4); break;
        default: write_be(out, x | 0xc000'0000'0000'0000, 8); break;
    }
}

void encode_varint_u64(OutputBuffer& out, std::uint64_t v) {
    const auto checked = VarInt::from_u64(v);
    if (!checked) {
        invariant_failed("called `Result::unwrap()` on an `Err` value");
    }
    encode_varint(out, *checked);
}

void write_u8(OutputBuffer& out, std::uint8_t v) {
    out.push_back(v);
}
void write_u16(OutputBuffer& out, std::uint16_t v) {
    write_be(out, v, 2);
}
void write_u32(OutputBuffer& out, std::uint32_t v) {
    write_be(out, v, 4);
}
void write_u64(OutputBuffer& out, std::uint64_t v) {
    write_be(out, v, 8);
}

void write_bytes(OutputBuffer& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace korvane::quic
