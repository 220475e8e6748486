/*
 * Appends straight to the caller's string, one byte at a time. `append_quoted` writes the escapes
 * all styles share and hands the remaining control bytes to `append_control`, which picks the form
 * by style. Bytes suffice here: in UTF-8 each byte of a multi-byte character is 0x80 or above, so
 * none can be mistaken for a quote, backslash or control.
 */
#include "platform/text/quoting.hpp"

#include <array>

namespace korvane::platform::text {

namespace {

constexpr std::array<char, 16> kLowerHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr std::array<char, 16> kUpperHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// `\u{x}` with as few lower-case hex digits as the value needs.
void append_braced_escape(std::string& out, unsigned char c) {
    out += "\\u{";
    if (c >= 0x10) out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0x0f];
    out += '}';
}

void append_control(std::string& out, unsigned char c, QuoteStyle style) {
    switch (style) {
        case QuoteStyle::Diagnostic:
            if (c == 0) {
                out += "\\0";
            } else {
                append_braced_escape(out, c);
            }
            return;
        case QuoteStyle::LogField: append_braced_escape(out, c); return;
        case QuoteStyle::Toml:
            if (c == '\b') {
                out += "\\b";
            } else if (c == '\f') {
                out += "\\f";
            } else {
                out += "\\u00";
                out += kUpperHex[c >> 4];
                out += kUpperHex[c & 0x0f];
            }
            return;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
    out += '"';
    // Unsigned matters: as a negative `char`, a byte from 0x80 up would pass the `< 0x20` test
    // below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_control(out, c, style);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace korvane::platform::text
