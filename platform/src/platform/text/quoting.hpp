// Quoted texts in the three places the tree writes them: the diagnostic form
// of errors and records, values of log fields, and TOML basic strings.
//
// All three put the text in double quotes and escape `"`, `\`, newline,
// carriage return and tab alike; they differ only in how the remaining
// control characters (below U+0020, and U+007F) are written, which each
// reader of that output expects in its own way.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform::text {

enum class QuoteStyle : unsigned char {
    // `\0`, otherwise `\u{1b}` (lower-case hex, no padding).
    Diagnostic,
    // `\u{0}`, `\u{1b}`: every other control character the same way.
    LogField,
    // `\b`, `\f`, otherwise `\u001B` (four upper-case hex digits), as TOML
    // basic strings write them.
    Toml,
};

// Appends `text` in quotes to `out`. Bytes at and above 0x80 pass through
// unchanged; callers that need valid UTF-8 check it before.
void append_quoted(std::string& out, std::string_view text, QuoteStyle style);

inline std::string quoted(std::string_view text, QuoteStyle style) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text, style);
    return out;
}

}  // namespace korvane::platform::text
