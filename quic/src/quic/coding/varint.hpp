// The QUIC variable-length integer: an unsigned value below 2^62 written in
// 1, 2, 4 or 8 bytes. Every QUIC structure the engine reads or writes is
// built from it and the byte cursor / output buffer helpers beside it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic {

// Errors of the primitive codecs. Each codec above turns them into its own
// error; they have no user-facing text of their own.
enum class CodingError : std::uint8_t {
    UnexpectedEnd,
    VarIntBoundsExceeded,
};

std::string_view debug_name(CodingError error);
std::ostream& operator<<(std::ostream& os, CodingError error);

class VarInt {
public:
    static constexpr std::uint64_t kMaxValue = kVarIntLimit - 1;

    constexpr VarInt() = default;

    static constexpr std::expected<VarInt, CodingError> from_u64(std::uint64_t v) {
        if (v > kMaxValue) {
            return std::unexpected(CodingError::VarIntBoundsExceeded);
        }
        return VarInt{v};
    }
    // For values the engine produced itself and knows to be in range.
    static constexpr VarInt from_u64_unchecked(std::uint64_t v) { return VarInt{v}; }
    static constexpr VarInt from_u32(std::uint32_t v) { return VarInt{v}; }
    static constexpr VarInt max() { return VarInt{kMaxValue}; }

    constexpr std::uint64_t value() const { return value_; }
    constexpr explicit operator std::uint64_t() const { return value_; }

    friend constexpr bool operator==(VarInt, VarInt) = default;
    friend constexpr auto operator<=>(VarInt, VarInt) = default;

private:
    constexpr explicit VarInt(std::uint64_t v) : value_(v) {}
    std::uint64_t value_ = 0;
};

std::ostream& operator<<(std::ostream& os, VarInt v);

// Encoded size of `v` in bytes. A value of 2^62 or more is an internal fault.
std::size_t varint_size(std::uint64_t v);

constexpr std::size_t varint_size(VarInt v) {
    const std::uint64_t x = v.value();
    return x < (1u << 6) ? 1 : x < (1u << 14) ? 2 : x < (std::uint64_t{1} << 30) ? 4 : 8;
}

}  // namespace korvane::quic
