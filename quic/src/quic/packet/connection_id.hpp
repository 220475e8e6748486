// Connection ids (0 to 20 bytes) and stateless-reset tokens, as carried in
// packet headers, NEW_CONNECTION_ID frames and transport parameters.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/byte_writer.hpp"
#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic {

class ConnectionId {
public:
    static constexpr std::size_t kMaxLength = kMaxConnectionIdLength;

    constexpr ConnectionId() = default;
    // More than 20 bytes is an internal fault: decoders check the length
    // before they build an id.
    explicit ConnectionId(std::span<const std::uint8_t> bytes);

    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }

    // Two lower-case hexadecimal digits per byte, no separators.
    std::string to_string() const;

    // The bytes past the length are always zero, so the whole storage is
    // compared a word at a time.
    friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
        static_assert(kMaxLength == 20);
        std::uint64_t x[2];
        std::uint64_t y[2];
        std::uint32_t x_tail = 0;
        std::uint32_t y_tail = 0;
        std::memcpy(x, a.bytes_.data(), sizeof x);
        std::memcpy(y, b.bytes_.data(), sizeof y);
        std::memcpy(&x_tail, a.bytes_.data() + sizeof x, sizeof x_tail);
        std::memcpy(&y_tail, b.bytes_.data() + sizeof y, sizeof y_tail);
        return a.length_ == b.length_ && ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x_tail ^ y_tail)) == 0;
    }

private:
    std::array<std::uint8_t, kMaxLength> bytes_{};
    std::uint8_t length_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ConnectionId& id);

// `n` bytes as a connection id; `n` must be at most 20.
std::expected<ConnectionId, CodingError> read_connection_id(ByteCursor& cursor, std::size_t n);
// One length byte, then the id bytes.
void write_connection_id_with_length(OutputBuffer& out, const ConnectionId& id);

// A stateless-reset token. It lets whoever holds it end a connection, so its
// text forms never show the bytes.
struct ResetToken {
    std::array<std::uint8_t, kResetTokenLength> bytes{};

    friend bool operator==(const ResetToken&, const ResetToken&) = default;
};

std::ostream& operator<<(std::ostream& os, const ResetToken& token);

}  // namespace korvane::quic

template <>
struct std::hash<korvane::quic::ConnectionId> {
    std::size_t operator()(const korvane::quic::ConnectionId& id) const noexcept;
};
