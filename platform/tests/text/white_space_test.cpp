// Splitting a line into fields at Unicode white space, and trimming it.
#include "platform/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvane::platform::text::split_white_space;
using korvane::platform::text::trim_white_space;

TEST(WhiteSpace, SplitsAtRunsOfWhiteSpace) {
    using Fields = std::vector<std::string_view>;
    const struct {
        std::string text;
        Fields fields;
    } rows[] = {
        {"", {}},
        {" \t\r ", {}},
        {"nameserver", {"nameserver"}},
        {"  nameserver \t 192.0.2.1  # x\t", {"nameserver", "192.0.2.1", "#", "x"}},
        {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
        // An invalid sequence is not white space.
        {"\xff \xc2 a", {"\xff", "\xc2", "a"}},
        {"\xc2\xa0\xc2", {"\xc2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(split_white_space(row.text), row.fields);
    }
    EXPECT_EQ(trim_white_space("\u00a0 a b \u3000"), "a b");
}

}  // namespace
