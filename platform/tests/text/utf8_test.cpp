#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace text = korvane::platform::text;

TEST(Utf8, LossyFormReplacesEachMaximalInvalidPrefixOnce) {
    const struct {
        std::string_view in;
        std::string_view out;
        bool valid;
    } rows[] = {
        {"plain", "plain", true},
        {"h\xC3\xA9", "h\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        {"\xE2\x82", "\xEF\xBF\xBD", false},                              // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong lead, then a lone continuation
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
    };
    for (const auto& row : rows) {
        EXPECT_EQ(text::utf8_lossy(row.in), row.out);
        EXPECT_EQ(text::is_valid_utf8(row.in), row.valid);
        EXPECT_EQ(text::decode_utf8(row.in).has_value(), row.valid);
    }
    EXPECT_EQ(*text::decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    const struct {
        std::string in;
        std::size_t limit;
        std::string out;
    } rows[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {euro + euro, 6, euro + euro},
        {euro + euro, 5, euro},
        {euro + euro, 4, euro},
        {euro + euro, 3, euro},
        {euro + euro, 2, ""},
        {"a\xF0\x9F\x98\x80", 4, "a"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(text::utf8_prefix(row.in, row.limit), row.out) << row.in.size() << " bytes cut to " << row.limit;
}
