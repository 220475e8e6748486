// The sweep of the DNS tests: every operation on each prefix and each
// single-bit flip of a message (support/dns_sweep.hpp), a test failure
// naming the first input that broke a rule.
#pragma once

#include <gtest/gtest.h>

#include "support/dns_sweep.hpp"

namespace korvane::test_support::dns {

inline void sweep_prefixes_and_bit_flips(const Bytes& message, const Bytes& query, const Bytes& answer,
                                         bool flip_bits = true) {
    for (std::size_t length = 0; length <= message.size(); ++length) {
        const auto broken = check_every_operation(std::span(message.data(), length), query, answer);
        if (!broken.empty()) {
            ADD_FAILURE() << broken << ": prefix of " << length << " bytes of " << hex(message);
            return;
        }
    }
    Bytes flipped = message;
    for (std::size_t bit = 0; flip_bits && bit < message.size() * 8; ++bit) {
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto broken = check_every_operation(flipped, query, answer);
        if (!broken.empty()) {
            ADD_FAILURE() << broken << ": bit " << bit << " flipped in " << hex(message);
            return;
        }
        flipped[bit / 8] = message[bit / 8];
    }
}

}  // namespace korvane::test_support::dns
