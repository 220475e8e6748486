/*
 * Builds, prints, reads, writes and hashes connection ids. An id sits in a fixed zero-filled array
 * beside its length, and the constructor copies in only the bytes it is given. The unused tail
 * therefore stays zero, which the hash and the equality operator both depend on.
 */
#include "quic/packet/connection_id.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

ConnectionId::ConnectionId(std::span<const std::uint8_t> bytes) {
    // Checked before the copy, which has no bound of its own for the 20-byte array.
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
    // Running out of input is an ordinary error for the caller to handle, unlike an oversized `n`.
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
    // The length and the id's whole 20-byte storage, a word at a time: the
    // bytes past the length are zero (equality compares them too).
    static_assert(korvane::quic::ConnectionId::kMaxLength == 20);
    const std::uint8_t* storage = id.bytes().data();
    std::uint64_t words[2];
    std::uint32_t tail = 0;
    std::memcpy(words, storage, sizeof words);
    std::memcpy(&tail, storage + sizeof words, sizeof tail);
    // The length has to be mixed in: an empty id and the one-byte id 00 have identical storage and
    // differ only in length.
    std::uint64_t h = 0x9e3779b97f4a7c15 ^ id.size();
    for (const std::uint64_t word : {words[0], words[1], std::uint64_t{tail}}) {
        h = (h ^ word) * 0xbf58476d1ce4e5b9;
        h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
}
