#include "testbed/protocol/pattern.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvane::testbed::protocol {

namespace {

// Two periods back to back: any run of up to one period starts at its
// offset within the first.
constexpr std::array<std::uint8_t, 2 * kPatternPeriod> kTwoPeriods = [] {
    std::array<std::uint8_t, 2 * kPatternPeriod> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = pattern_byte(i);
    }
    return out;
}();

// Calls `each(at, piece)` for consecutive pieces of `size` bytes of the
// pattern from `offset`, each at most one period long.
template <class Each>
bool for_pieces(std::uint64_t offset, std::size_t size, Each&& each) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t start = static_cast<std::size_t>((offset + at) % kPatternPeriod);
        const std::size_t length = std::min(kPatternPeriod, size - at);
        if (!each(at, std::span<const std::uint8_t>(kTwoPeriods.data() + start, length))) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
    for_pieces(offset, out.size(), [&](std::size_t at, std::span<const std::uint8_t> piece) {
        std::memcpy(out.data() + at, piece.data(), piece.size());
        return true;
    });
}

bool matches_pattern(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return for_pieces(offset, bytes.size(), [&](std::size_t at, std::span<const std::uint8_t> piece) {
        return std::memcmp(bytes.data() + at, piece.data(), piece.size()) == 0;
    });
}

}  // namespace korvane::testbed::protocol
