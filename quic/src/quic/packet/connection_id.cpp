#include "quic/packet/connection_id.hpp"

#include <algorithm>
#include <string_view>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

ConnectionId::ConnectionId(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxLength) {
        invariant_failed("connection id longer than 20 bytes");
    }
    std::ranges::copy(bytes, bytes_.begin());
    length_ = static_cast<std::uint8_t>(bytes.size());
}

std::string ConnectionId::to_string() const {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{2} * length_);
    for (std::uint8_t b : bytes()) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const ConnectionId& id) {
    return os << id.to_string();
}

std::expected<ConnectionId, CodingError> read_connection_id(ByteCursor& cursor, std::size_t n) {
    if (n > ConnectionId::kMaxLength) {
        invariant_failed("connection id longer than 20 bytes");
    }
    auto bytes = cursor.take(n);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return ConnectionId{bytes->span()};
}

void write_connection_id_with_length(OutputBuffer& out, const ConnectionId& id) {
    write_u8(out, static_cast<std::uint8_t>(id.size()));
    write_bytes(out, id.bytes());
}

std::ostream& operator<<(std::ostream& os, const ResetToken&) {
    return os << "ResetToken(..)";
}

}  // namespace korvane::quic

std::size_t std::hash<korvane::quic::ConnectionId>::operator()(const korvane::quic::ConnectionId& id) const noexcept {
    // FNV-1a over the length and the bytes.
    std::uint64_t h = 0xcbf29ce484222325;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3;
    };
    mix(static_cast<std::uint8_t>(id.size()));
    for (std::uint8_t b : id.bytes()) {
        mix(b);
    }
    return static_cast<std::size_t>(h);
}
