#include "relay/wire/block_mining.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "relay/wire/block_proof.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::wire {
namespace {

namespace rt = platform::runtime;
using pow::express;

TEST(BlockMining, MinesBlocksUnderTheProcessBudget) {
    auto config = rt::Runtime::multi_thread(2, "mining-test");
    config.blocking_threads = 8;
    rt::Runtime runtime(config);
    auto block = Block::create(1, {}, express(8), {}, {1, 2, 3}, "author",
                               std::chrono::system_clock::time_point(std::chrono::seconds(1)));
    const auto mined = runtime.block_on(mine_proof_of_work(block));
    ASSERT_TRUE(mined.has_value());
    ASSERT_TRUE(mined->has_value()) << message(mined->error());
    EXPECT_TRUE(pow::verify_proof_of_work(block_pow_challenge(**mined), (*mined)->difficulty, (*mined)->nonce));

    // A block whose difficulty cannot be mined is an error, never a block
    // with a nonce that does not verify.
    block.difficulty.n_bits = 40;
    const auto refused = runtime.block_on(mine_proof_of_work(block));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(message(refused->error()),
              "proof-of-work producer worker failed: difficulty n_bits is outside the supported range");
    EXPECT_EQ(debug_form(refused->error()),
              R"(Worker(Mining(InvalidDifficulty("difficulty n_bits is outside the supported range"))))");
    EXPECT_EQ(pow::producer_budget().available_permits(), pow::producer_budget_permits);
}

}  // namespace
}  // namespace korvane::relay::wire
