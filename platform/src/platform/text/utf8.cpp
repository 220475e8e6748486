/*
 * Validation, decoding and the lossy form share one walk: `valid_sequence` judges the sequence at
 * an index, and the caller steps on by the length it reports. They differ in what a bad sequence
 * does: it ends the first two with false or nothing, while the lossy form writes a replacement and
 * goes on. `utf8_prefix` stands apart: it looks only at bytes near the cut and validates nothing.
 */
#include "platform/text/utf8.hpp"

namespace korvane::platform::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Length of the valid sequence starting at b[i], or 0 with `invalid` set to
// the length of the maximal invalid prefix there (at least 1). The allowed
// range of the second byte narrows for E0, ED, F0 and F4 so that overlong
// forms, surrogates and values above U+10FFFF are refused.
std::size_t valid_sequence(std::span<const std::uint8_t> b, std::size_t i, std::size_t& invalid) {
    const std::uint8_t lead = b[i];
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // E0 80 80 would spell U+0000 in three bytes, and fails because 80 is below A0.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes, C0 and C1 (overlong only) and F5 to FF cannot start a sequence.
        invalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The bound is tested first, so a sequence cut off by the end of the input fails without a
        // read past it.
        const bool in_range = i + k < b.size() &&
                              (k == 1 ? (b[i + k] >= low && b[i + k] <= high) : (b[i + k] >= 0x80 && b[i + k] <= 0xBF));
        if (!in_range) {
            // `k` equals the bytes accepted so far, lead included. E2 82 41 fails at k = 2: E2 82
            // is one invalid prefix, and 41 is read afresh as a character.
            invalid = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, invalid);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(as_bytes(text));
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    const auto bytes = as_bytes(text);
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, invalid);
        if (n == 0) return std::nullopt;
        const std::uint8_t lead = bytes[i];
        // The mask strips the length bits from the lead; each later byte adds six bits. E2 82 AC
        // goes 0x2, 0x82, 0x20AC.
        char32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a first guess: one invalid byte grows to three.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t invalid = 0;
        if (const std::size_t n = valid_sequence(bytes, i, invalid); n != 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        } else {
            out.append(kReplacement);
            i += invalid;
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    return utf8_lossy(as_bytes(bytes));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // `text[cut]` is the first byte left out, in bounds since `cut` is below the size. While it is
    // a continuation byte, the cut lies inside a character. For C3 A9 with a limit of 1, the cut
    // moves to 0 and the result is empty.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

}  // namespace korvane::platform::text
