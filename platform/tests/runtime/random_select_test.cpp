// A random select has no preferred branch: when all are ready together,
// each wins some of the time, and the result keeps argument order.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::platform::runtime {
namespace {

Task<int> ready(int value) {
    co_return value;
}
Task<std::string> ready_text(std::string value) {
    co_return value;
}

TEST(RandomSelect, EveryReadyBranchWinsSometimes) {
    Runtime runtime(Runtime::current_thread());
    std::array<int, 3> wins{};
    for (int round = 0; round < 300; ++round) {
        auto woke = runtime.block_on([]() -> Task<std::size_t> {
            auto a = ready(0);
            auto b = ready(1);
            auto c = ready_text("two");
            auto result = co_await random_select(std::move(a), std::move(b), std::move(c));
            if (result.index() == 0) {
                EXPECT_EQ(std::get<0>(result), 0);
            } else if (result.index() == 1) {
                EXPECT_EQ(std::get<1>(result), 1);
            } else {
                EXPECT_EQ(std::get<2>(result), "two");
            }
            co_return result.index();
        }());
        ASSERT_TRUE(woke);
        ++wins.at(*woke);
    }
    for (int count : wins)
        EXPECT_GT(count, 30);
}

}  // namespace
}  // namespace korvane::platform::runtime
