#include "relay/wire/block_mining.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "crypto/test_peers.hpp"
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

// A cheap proof is mined on the awaiting task: it needs neither the
// producer's budget nor the blocking pool, so it completes while every
// permit is held elsewhere (a job under the budget would wait for one).
TEST(BlockMining, CheapProofsAreMinedWithoutTheProducer) {
    rt::Runtime runtime(rt::Runtime::multi_thread(1, "mining-inline-test"));
    auto held = pow::producer_budget().try_acquire(pow::producer_budget_permits);
    ASSERT_TRUE(held.has_value());
    const auto block =
        Block::create(1, {}, express(kInlineProofBits), {}, std::vector<std::uint8_t>(kInlineBlockBytes, 9), "author",
                      std::chrono::system_clock::time_point(std::chrono::seconds(1)));
    const auto mined = runtime.block_on(mine_proof_of_work(block));
    ASSERT_TRUE(mined.has_value());
    ASSERT_TRUE(mined->has_value()) << message(mined->error());
    EXPECT_TRUE(pow::verify_proof_of_work(block_pow_challenge(**mined), (*mined)->difficulty, (*mined)->nonce));
    EXPECT_EQ((*mined)->data, block.data);

    // Where the line runs: a bit more, a byte more, or a proof that is not
    // express goes to the producer.
    struct Case {
        pow::Difficulty difficulty;
        std::size_t bytes;
        bool inline_;
    };
    auto slow = express(4);
    slow.express = false;
    for (const Case& c : {Case{express(kInlineProofBits), kInlineBlockBytes, true}, Case{express(1), 0, true},
                          Case{express(kInlineProofBits + 1), 100, false},
                          Case{express(4), kInlineBlockBytes + 1, false}, Case{slow, 100, false}}) {
        EXPECT_EQ(mines_inline(c.difficulty, c.bytes), c.inline_) << int(c.difficulty.n_bits) << " " << c.bytes;
    }
}

TEST(BlockMining, ExpressSearchReturnsTheFirstNonceThatB3sumAccepts) {
    Block block = Block::create(7, {1, 2}, express(8), {{3}}, {4, 5, 6}, "author",
                                std::chrono::system_clock::time_point(std::chrono::seconds(2)));
    const std::atomic<bool> keep_going{false};
    ASSERT_TRUE(mine_block_proof(block, keep_going));

    // b3sum --keyed, with the block's challenge as key, over each nonce's 8
    // little-endian bytes from 0 to the one found: only that last hash starts
    // with a zero byte.
    std::vector<std::unique_ptr<crypto::testing::TempFile>> files;
    std::string command = "b3sum --no-names --keyed";
    for (std::uint64_t nonce = 0; nonce <= block.nonce; ++nonce) {
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        }
        files.push_back(std::make_unique<crypto::testing::TempFile>(bytes));
        command += " '" + files.back()->path() + "'";
    }
    const auto key = block_pow_challenge(block);
    const std::string hashes = crypto::testing::run_with_input(command, key);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < hashes.size();) {
        const std::size_t end = hashes.find('\n', start);
        lines.push_back(hashes.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), block.nonce + 1);
    for (std::uint64_t nonce = 0; nonce <= block.nonce; ++nonce) {
        EXPECT_EQ(lines[nonce].starts_with("00"), nonce == block.nonce) << nonce << ": " << lines[nonce];
    }

    // A set cancel flag stops before the first candidate; the block keeps
    // its nonce.
    const std::atomic<bool> cancelled{true};
    Block untouched = block;
    untouched.data.push_back(7);
    const auto abandoned = mine_block_proof(untouched, cancelled);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().kind, pow::MiningError::Kind::Abandoned);
    EXPECT_EQ(untouched.nonce, block.nonce);
}

}  // namespace
}  // namespace korvane::relay::wire
