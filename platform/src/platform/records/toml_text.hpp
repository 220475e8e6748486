// Text helpers shared by the record reader's messages and the TOML writer:
// string quoting, float rendering, key spelling and UTF-8 checks.
#pragma once

#include "platform/text/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace korvane::platform::records {

// A TOML basic string literal; `text` must be valid UTF-8.
std::string toml_string(std::string_view text);

// A key as written in TOML: bare when it only holds A-Z, a-z, 0-9, '_' and
// '-', quoted otherwise.
std::string toml_key(std::string_view key);

// The shortest text that reads back to `value`, always recognisable as a
// float ("1400.0", "1e+300", "inf", "nan").
std::string float_text(double value);

// Calls `visit(code_point)` for each character of UTF-8 `text`; false when
// the text is not valid UTF-8 or `visit` returns false.
template <class Visit>
bool each_code_point(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size()) return false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !visit(c)) return false;
    }
    return true;
}

using text::is_valid_utf8;

}  // namespace korvane::platform::records
