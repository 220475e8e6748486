#include "coding/utf8_lossy.hpp"

namespace korvane::quic {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at bytes[i], or 0 with `consumed`
// set to the length of the maximal invalid prefix (at least 1).
std::size_t valid_sequence(std::span<const std::uint8_t> b, std::size_t i, std::size_t& consumed)
{
    const std::uint8_t c = b[i];
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 2;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 3;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        consumed = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool in_range = i + k < b.size() && (k == 1 ? (b[i + k] >= lo && b[i + k] <= hi)
                                                          : (b[i + k] >= 0x80 && b[i + k] <= 0xbf));
        if (!in_range) {
            consumed = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        if (const std::size_t n = valid_sequence(bytes, i, consumed); n != 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

}  // namespace korvane::quic
