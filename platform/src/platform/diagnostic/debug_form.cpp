/*
 * Builds diagnostic text by appending to strings; signed numbers pass their magnitude to the
 * unsigned conversion, which produces the digits.
 */
#include "platform/diagnostic/debug_form.hpp"

#include "platform/text/quoting.hpp"

#include <algorithm>

namespace korvane::platform::diag {

std::string quoted(std::string_view text) {
    return text::quoted(text, text::QuoteStyle::Diagnostic);
}

std::string bytes(std::span<const std::uint8_t> data) {
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += std::to_string(data[i]);
    }
    out += ']';
    return out;
}

std::string u128(unsigned __int128 value) {
    // The loop below emits no digit for zero, so zero is answered here.
    if (value == 0) {
        return "0";
    }
    std::string out;
    while (value != 0) {
        // Digits come out lowest first: 120 builds "021", which the reverse below puts in reading
        // order.
        out += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string i128(__int128 value) {
    if (value >= 0) {
        return u128(static_cast<unsigned __int128>(value));
    }
    // Negate in unsigned arithmetic so the smallest value does not overflow.
    std::string out = u128(~static_cast<unsigned __int128>(value) + 1);
    out.insert(out.begin(), '-');
    return out;
}

}  // namespace korvane::platform::diag
