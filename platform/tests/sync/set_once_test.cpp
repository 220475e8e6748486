#include "platform/sync/set_once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform::sync {
namespace {

TEST(SetOnce, TheFirstWriterWinsAndLaterOnesGetTheirValueBack) {
    SetOnce<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.set("first"), std::nullopt);
    EXPECT_EQ(cell.set("second"), "second");
    EXPECT_EQ(cell.get_or_init([] { return std::string("third"); }), "first");
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "first");
}

TEST(SetOnce, RacingInitialisersRunTheMakerOnce) {
    SetOnce<int> cell;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<int> seen(16);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { seen[i] = cell.get_or_init([&] { return ++made * 100 + i; }); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 1);
    for (int v : seen)
        EXPECT_EQ(v, *cell.get());
}

TEST(SetOnce, AMakerThatThrowsLeavesTheCellEmpty) {
    SetOnce<int> cell;
    EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
}

}  // namespace
}  // namespace korvane::platform::sync
