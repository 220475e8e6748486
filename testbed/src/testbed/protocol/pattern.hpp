// The byte pattern the relay's source sends and the client's bulk senders
// write, so that the receiving side can check every byte without keeping a
// copy: a sequence that does not repeat within 251 bytes, so a lost, repeated
// or misplaced chunk shows.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::testbed::protocol {

constexpr std::uint8_t pattern_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset % 251);
}

// Writes the pattern from stream offset `offset` into `out`.
inline void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = pattern_byte(offset + i);
    }
}

// Whether `bytes` are the pattern from stream offset `offset`.
inline bool matches_pattern(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != pattern_byte(offset + i)) {
            return false;
        }
    }
    return true;
}

}  // namespace korvane::testbed::protocol
