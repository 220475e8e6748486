/*
 * Writes base plus counter into the reused buffer, carrying byte by byte, then trims high zero
 * bytes so that equal sums give equal bytes.
 */
#include "relay/pow/nonce_input.hpp"

#include <algorithm>

namespace korvane::relay::pow {

void NonceInput::encode(std::span<const std::uint8_t> base, std::uint64_t counter) {
    // The cap keeps the sum and its last carry within the 33-byte buffer.
    base = base.first(std::min(base.size(), max_base_len));
    if (base.empty()) {
        for (std::size_t i = 0; i < 8; ++i) {
            buffer_[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        }
        len_ = 8;
    } else {
        // Add the counter to the base as two little-endian numbers.
        unsigned carry = 0;
        for (std::size_t i = 0; i < base.size(); ++i) {
            const unsigned addend = i < 8 ? static_cast<std::uint8_t>(counter >> (8 * i)) : 0;
            // At most 255 + 255 + 1, so the carry is 0 or 1. Base ff with counter 1 gives 00 and
            // carry 1, stored in the end as 00 01.
            const unsigned sum = base[i] + addend + carry;
            buffer_[i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        len_ = base.size();
        // A base shorter than the counter leaves its high bytes to the carry.
        for (std::size_t i = base.size(); i < 8 && (counter >> (8 * i)) != 0; ++i) {
            const unsigned sum = static_cast<std::uint8_t>(counter >> (8 * i)) + carry;
            buffer_[i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
            len_ = i + 1;
        }
        if (carry != 0) {
            buffer_[len_++] = static_cast<std::uint8_t>(carry);
        }
    }
    // Stopping at one byte keeps the input non-empty: a sum of zero becomes a single 00.
    while (len_ > 1 && buffer_[len_ - 1] == 0) {
        --len_;
    }
}

}  // namespace korvane::relay::pow
