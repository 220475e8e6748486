// The three quoting styles agree on the shared escapes and differ only in
// the control characters each reader expects in its own way.
#include "platform/text/quoting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvane::platform::text::quoted;
using korvane::platform::text::QuoteStyle;

struct Case {
    std::string input;
    std::string diagnostic;
    std::string log_field;
    std::string toml;
};

TEST(Quoting, EachStyleWritesItsOwnControlEscapes) {
    const Case cases[] = {
        {"plain text", R"("plain text")", R"("plain text")", R"("plain text")"},
        {"", R"("")", R"("")", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\0")", R"("\u{0}")", R"("\u0000")"},
        {"\b\f", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")", R"("\b\f")"},
        {"\x1b[0m", R"("\u{1b}[0m")", R"("\u{1b}[0m")", R"("\u001B[0m")"},
        {"\x7f", R"("\u{7f}")", R"("\u{7f}")", R"("\u007F")"},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\"", "\"gr\xc3\xbc\xc3\x9f\"", "\"gr\xc3\xbc\xc3\x9f\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        EXPECT_EQ(quoted(c.input, QuoteStyle::Diagnostic), c.diagnostic);
        EXPECT_EQ(quoted(c.input, QuoteStyle::LogField), c.log_field);
        EXPECT_EQ(quoted(c.input, QuoteStyle::Toml), c.toml);
    }
}

}  // namespace
