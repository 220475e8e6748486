// Appending writers over the engine's growable output buffer (a byte vector
// that only grows at its end). They never fail for in-range input; a value
// of 2^62 or more handed to a varint writer is an internal fault.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quic/coding/invariant.hpp"
#include "quic/coding/varint.hpp"

namespace korvane::quic {

using OutputBuffer = std::vector<std::uint8_t>;

void encode_varint(OutputBuffer& out, VarInt v);
// Converts first; stops the program when `v` does not fit a varint.
void encode_varint_u64(OutputBuffer& out, std::uint64_t v);
// Stores `v` as a varint at `p`, which has room for 8 bytes, and returns
// its length; stops the program when `v` does not fit a varint. Inline, so
// that a frame header's fields are written without a call each.
inline std::size_t put_varint_u64(std::uint8_t* p, std::uint64_t v) {
    const auto checked = VarInt::from_u64(v);
    if (!checked) {
        invariant_failed("called `Result::unwrap()` on an `Err` value");
    }
    const std::size_t n = varint_size(*checked);
    constexpr std::uint64_t kPrefix[] = {0, 0, 0x4000, 0, 0x8000'0000, 0, 0, 0, 0xc000'0000'0000'0000};
    const std::uint64_t be = __builtin_bswap64((v | kPrefix[n]) << (8 * (8 - n)));
    std::memcpy(p, &be, n);
    return n;
}
void write_u8(OutputBuffer& out, std::uint8_t v);
void write_u16(OutputBuffer& out, std::uint16_t v);
void write_u32(OutputBuffer& out, std::uint32_t v);
void write_u64(OutputBuffer& out, std::uint64_t v);
void write_bytes(OutputBuffer& out, std::span<const std::uint8_t> bytes);

}  // namespace korvane::quic
