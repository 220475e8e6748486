// Tables of error values with their expected display text and diagnostic
// form, for the tests of the relay error types.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "relay/pow/policy_error.hpp"

namespace korvane::relay::test {

template <typename Error>
struct Row {
    Error error;
    std::string_view display;
    std::string_view debug;
};

// Each row's `to_string` and `debug_form`, found beside its error type.
template <typename Error, std::size_t N>
void check(const Row<Error> (&rows)[N]) {
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

// 2^64 + 5 and 2^100: work values that only fit in 128 bits.
inline const pow::Work above_64 = (pow::Work{1} << 64) + 5;
inline const pow::Work two_to_100 = pow::Work{1} << 100;

}  // namespace korvane::relay::test
