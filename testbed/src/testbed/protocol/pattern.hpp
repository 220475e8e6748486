// The byte pattern the relay's source sends and the client's bulk senders
// write, so that the receiving side can check every byte without keeping a
// copy: a sequence that does not repeat within 251 bytes, so a lost, repeated
// or misplaced chunk shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::testbed::protocol {

inline constexpr std::size_t kPatternPeriod = 251;

constexpr std::uint8_t pattern_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset % kPatternPeriod);
}

// Writes the pattern from stream offset `offset` into `out`.
void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out);

// Whether `bytes` are the pattern from stream offset `offset`.
bool matches_pattern(std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace korvane::testbed::protocol
