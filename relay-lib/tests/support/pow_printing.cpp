/*
 * Prints difficulties and policy errors as text in failed assertions; gtest finds the overloads by
 * argument-dependent lookup, so they must stay in the value types' namespace.
 */
#include "support/pow_printing.hpp"

#include <fmt/format.h>

namespace korvane::relay::pow {

void PrintTo(const Difficulty& d, std::ostream* os) {
    *os << fmt::format(
        "Difficulty {{ express: {}, t_cost: {}, m_cost: {}, p_cost: {}, n_bits: {}, "
        "hash_len_chars: {}, compression_level: {}, compression_type: {} }}",
        d.express, d.t_cost, d.m_cost, d.p_cost, d.n_bits, d.hash_len_chars, d.compression_level, d.compression_type);
}

void PrintTo(const PowPolicyError& e, std::ostream* os) {
    *os << debug_form(e);
}

}  // namespace korvane::relay::pow
