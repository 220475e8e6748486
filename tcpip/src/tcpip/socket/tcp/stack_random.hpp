// The random state an interface seeds once and its TCP sockets draw their
// initial sequence numbers from: the published sPCG32 step (a 64-bit
// linear congruential state and a variable-shift output of 32 bits). Not
// for secrets.
#pragma once

#include <cstdint>

namespace korvane::tcpip::socket::tcp {

class StackRandom {
public:
    explicit constexpr StackRandom(std::uint64_t seed) : state_(seed) {}

    // state = state * 0xBB2EFCEC3C39611D + 0x7590EF39 (modulo 2^64), then the
    // low 32 bits of state >> (29 - (state >> 61)).
    constexpr std::uint32_t next_u32() {
        state_ = state_ * kMultiplier + kIncrement;
        const auto shift = static_cast<unsigned>(29 - (state_ >> 61));
        return static_cast<std::uint32_t>(state_ >> shift);
    }

private:
    static constexpr std::uint64_t kMultiplier = 0xBB2EFCEC3C39611DULL;
    static constexpr std::uint64_t kIncrement = 0x7590EF39ULL;

    std::uint64_t state_;
};

}  // namespace korvane::tcpip::socket::tcp
