/*
 * Folds and checks UTF-8 text, with a strict code point walk deciding validity. Both lower-casing
 * functions and the display-name rule call scalar_count first, so malformed input ends there. The
 * functions keep no state between calls.
 */
#include "mesh_vpn/text/text_rules.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/records/toml_text.hpp"

namespace korvane::mesh_vpn::text {

using platform::records::each_code_point;

std::optional<std::string> unicode_lower(std::string_view text) {
    // ICU's fromUTF8 does not fail on malformed bytes but substitutes U+FFFD, so different
    // malformed texts could come out equal without this check.
    if (!scalar_count(text)) return std::nullopt;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::string> case_blind_key(std::string_view text) {
    if (!scalar_count(text)) return std::nullopt;
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    // Has to follow toLower, which itself produces final sigmas from capitals at word ends.
    unicode.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x03c2)),
                           icu::UnicodeString(static_cast<UChar32>(0x03c3)));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::optional<std::size_t> scalar_count(std::string_view text) {
    std::size_t count = 0;
    // The comma expression counts, then yields true to continue the walk; empty text gives 0, not
    // nullopt.
    if (!each_code_point(text, [&](UChar32) { return ++count, true; })) return std::nullopt;
    return count;
}

bool has_surrounding_white_space(std::string_view text) {
    return trim_white_space(text).size() != text.size();
}

bool is_printable(std::string_view text) {
    return each_code_point(text, [](UChar32 c) { return c >= 0x20 && !(c >= 0x7f && c <= 0x9f); });
}

bool is_display_name(std::string_view text, std::size_t max_chars) {
    auto count = scalar_count(text);
    // The limit is in scalar values, not bytes: "é" as U+00E9 takes two bytes but counts as 1.
    return count && *count >= 1 && *count <= max_chars && !has_surrounding_white_space(text) && is_printable(text);
}

}  // namespace korvane::mesh_vpn::text
