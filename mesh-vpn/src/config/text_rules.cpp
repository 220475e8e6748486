/*
 * Answers questions about configuration text by walking its code points, and lower-cases it
 * through ICU. The walk also serves as the UTF-8 check, which lower-casing relies on before it
 * converts anything.
 */
#include "config/text_rules.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "records/toml_text.hpp"

namespace korvane::mesh_vpn::config {

using platform::records::each_code_point;

std::optional<std::string> unicode_lower(std::string_view text) {
    // ICU's fromUTF8 replaces malformed bytes with U+FFFD instead of failing, so malformed text
    // has to be turned away first.
    if (!scalar_count(text)) return std::nullopt;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
    // become a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::size_t> scalar_count(std::string_view text) {
    std::size_t count = 0;
    // The callback never stops the walk, so a false result comes from the text itself.
    if (!each_code_point(text, [&](UChar32) { return ++count, true; })) return std::nullopt;
    return count;
}

bool has_surrounding_white_space(std::string_view text) {
    // -1 is no code point; it stays in place for empty text, which then counts as having no
    // surrounding white space.
    UChar32 first = -1;
    UChar32 last = -1;
    each_code_point(text, [&](UChar32 c) {
        if (first < 0) first = c;
        last = c;
        return true;
    });
    return (first >= 0 && u_isUWhiteSpace(first)) || (last >= 0 && u_isUWhiteSpace(last));
}

bool is_printable(std::string_view text) {
    return each_code_point(text, [](UChar32 c) { return c >= 0x20 && !(c >= 0x7f && c <= 0x9f); });
}

}  // namespace korvane::mesh_vpn::config
