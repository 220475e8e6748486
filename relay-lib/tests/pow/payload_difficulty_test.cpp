#include "relay/pow/payload_difficulty.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

TEST(PayloadDifficulty, FirstSizeIsRememberedOthersComputed) {
    const PayloadDifficultyPolicy policy(express(10), express(1), *WorkQuantum::from_bytes(1024));
    EXPECT_EQ(policy.effective_payload_difficulty(1200), express(11));
    EXPECT_EQ(policy.effective_payload_difficulty(9000), express(14));
    EXPECT_EQ(policy.effective_payload_difficulty(9000), express(14));
    EXPECT_EQ(policy.effective_payload_difficulty(1200), express(11));
    EXPECT_EQ(policy.effective_payload_difficulty(0), express(10));
}

TEST(PayloadDifficulty, RacingFirstCallersAllGetTheirOwnSize) {
    const Difficulty floor = normal(1, 8, 1, 1);
    const Difficulty base = normal(1, 8, 1, 8);
    const auto quantum = *WorkQuantum::from_bytes(512);
    const PayloadDifficultyPolicy policy(base, floor, quantum);
    std::vector<std::thread> threads;
    // One byte per caller: std::vector<bool> packs bits, so callers would race.
    std::vector<char> right(8, 0);
    for (std::size_t i = 0; i < right.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::uint64_t size = 512 * (i + 1);
            right[i] = policy.effective_payload_difficulty(size) == scale_difficulty(floor, base, quantum, size);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        EXPECT_TRUE(right[i]) << "caller " << i;
    }
}

}  // namespace
}  // namespace korvane::relay::pow
