// Truncated and bit-flipped copies of a valid buffer, for reader tests: each
// copy sits in an allocation of its own exact size, so AddressSanitizer
// catches any read outside it. Header-only, for every test program that
// reads relay formats.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace korvane::relay::test {

inline void read_damaged_copies(const std::vector<std::uint8_t>& valid,
                                const std::function<void(std::span<const std::uint8_t>)>& read, int rounds = 2000) {
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        const std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<long>(n));
        read(cut);
    }
    std::mt19937 rng(11);
    for (int round = 0; round < rounds && !valid.empty(); ++round) {
        auto copy = valid;
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
            copy[rng() % copy.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        read(copy);
    }
}

}  // namespace korvane::relay::test
