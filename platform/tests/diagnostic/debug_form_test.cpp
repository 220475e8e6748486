/*
 * Pins the exact text that the diagnostic helpers produce for records, tuples, optionals, quoted
 * strings, numbers and byte lists. The helpers return strings that nest: a formatted number or
 * name is passed on as a field of an outer form. Each check compares the whole text, so a change
 * in spacing or punctuation fails here.
 */
#include "platform/diagnostic/debug_form.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace diag = korvane::platform::diag;

TEST(DebugForm, ShapesOfKindsAndRecords) {
    EXPECT_EQ(diag::Record("TimedOut").str(), "TimedOut");
    EXPECT_EQ(diag::tuple("ConnectionLost", "TimedOut"), "ConnectionLost(TimedOut)");
    EXPECT_EQ(diag::tuple("Pair", "1", "2"), "Pair(1, 2)");
    EXPECT_EQ(diag::Record("EnvelopeTooLarge")
                  .field("actual", diag::number(70000u))
                  .field("limit", diag::number(std::uint64_t{65536}))
                  .str(),
              "EnvelopeTooLarge { actual: 70000, limit: 65536 }");
    EXPECT_EQ(diag::Record("ClosedStream").field("_private", "()").str(), "ClosedStream { _private: () }");
    const auto form = [](int v) { return diag::number(v); };
    EXPECT_EQ(diag::optional(std::optional<int>{7}, form), "Some(7)");
    EXPECT_EQ(diag::optional(std::optional<int>{}, form), "None");
}

TEST(DebugForm, QuotedTextsEscapeQuotesBackslashesAndControls) {
    // The NUL row passes its length, since a view made from the bare literal would stop before the
    // zero byte. Controls without a short escape print as hexadecimal, while the two UTF-8 bytes
    // of the accented letter pass through unchanged.
    const struct {
        std::string_view in;
        std::string_view out;
    } rows[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string_view("nul\0", 4), R"("nul\0")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(diag::quoted(row.in), row.out) << row.out;
    }
}

TEST(DebugForm, NumbersPrintInFullDecimal) {
    EXPECT_EQ(diag::u128(0), "0");
    // 2^64 + 5 does not fit 64 bits, so a formatter that dropped the upper half would print 5.
    const unsigned __int128 above64 = (static_cast<unsigned __int128>(1) << 64) + 5;
    EXPECT_EQ(diag::u128(above64), "18446744073709551621");
    EXPECT_EQ(diag::u128(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
    // The shift is done unsigned to reach the top bit, and the cast gives -2^127. Its magnitude
    // has no positive signed counterpart, so it cannot be printed by simply negating it.
    const __int128 min128 = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    EXPECT_EQ(diag::i128(min128), "-170141183460469231731687303715884105728");
    EXPECT_EQ(diag::number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(diag::number(std::uint8_t{255}), "255");
    const std::array<std::uint8_t, 3> data{1, 2, 255};
    EXPECT_EQ(diag::bytes(data), "[1, 2, 255]");
    EXPECT_EQ(diag::bytes({}), "[]");
}
