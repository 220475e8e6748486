// PCG32 (XSH RR, 64-bit state): the small deterministic generator behind
// the controller's probe timing. Seeded once by its owner, so a configured
// seed reproduces every draw.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::quic::congestion {

class Pcg32 {
public:
    // Seed bytes are two little-endian u64 values: state seed, then stream.
    explicit Pcg32(const std::array<std::uint8_t, 16>& seed) noexcept;

    std::uint32_t next_u32() noexcept;
    // Two outputs, the first as the low half.
    std::uint64_t next_u64() noexcept;
    // Uniform in low..=high; the caller guarantees low <= high.
    std::uint64_t range_inclusive(std::uint64_t low, std::uint64_t high) noexcept;
    bool fair_coin() noexcept { return next_u64() < (std::uint64_t{1} << 63); }

    friend bool operator==(const Pcg32&, const Pcg32&) = default;

private:
    std::uint64_t state_;
    std::uint64_t increment_;
};

}  // namespace korvane::quic::congestion
