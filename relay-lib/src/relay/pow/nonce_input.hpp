// The Argon2 input of one attempt: the challenge plus the nonce counter as a
// little-endian number, written without high zero bytes. Kept in a fixed
// buffer that a mining run reuses for every attempt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvane::relay::pow {

class NonceInput {
public:
    static constexpr std::size_t max_base_len = 32;

    // Base bytes beyond 32 are not part of any challenge and are ignored.
    void encode(std::span<const std::uint8_t> base, std::uint64_t counter);

    std::span<const std::uint8_t> bytes() const { return {buffer_.data(), len_}; }

private:
    std::array<std::uint8_t, max_base_len + 1> buffer_{};  // room for the final carry
    std::size_t len_ = 0;
};

}  // namespace korvane::relay::pow
