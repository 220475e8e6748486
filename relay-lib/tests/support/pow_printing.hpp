// Readable gtest output for proof-of-work values.
#pragma once

#include <ostream>

#include "relay/pow/difficulty.hpp"

namespace korvane::relay::pow {

void PrintTo(const Difficulty& d, std::ostream* os);
void PrintTo(const PowPolicyError& e, std::ostream* os);

// Shorthands for the difficulties the tables are written in.
constexpr Difficulty normal(std::uint32_t t_cost, std::uint32_t m_cost, std::uint8_t p_cost, std::uint8_t n_bits,
                            std::uint8_t hash_len = 32, std::uint8_t level = 9) {
    return {.express = false,
            .t_cost = t_cost,
            .m_cost = m_cost,
            .p_cost = p_cost,
            .n_bits = n_bits,
            .hash_len_chars = hash_len,
            .compression_level = level};
}

constexpr Difficulty express(std::uint8_t n_bits, std::uint8_t hash_len = 32) {
    return {.express = true, .n_bits = n_bits, .hash_len_chars = hash_len};
}

}  // namespace korvane::relay::pow
