#include "relay/wire/block_mining.hpp"

#include <memory>

#include "relay/wire/block_proof.hpp"

namespace korvane::relay::wire {

namespace runtime = platform::runtime;

std::expected<void, pow::MiningError> mine_block_proof(Block& block, const std::atomic<bool>& cancel) {
    const auto nonce = pow::mine_proof(block.difficulty, block_pow_challenge(block), cancel);
    if (!nonce) return std::unexpected(nonce.error());
    block.nonce = *nonce;
    return {};
}

bool mines_inline(const pow::Difficulty& difficulty, std::size_t data_bytes) {
    return difficulty.express && difficulty.n_bits <= kInlineProofBits && data_bytes <= kInlineBlockBytes;
}

runtime::Task<std::expected<Block, pow::PowProducerError>> mine_proof_of_work(Block block) {
    if (mines_inline(block.difficulty, block.data.size())) {
        const std::atomic<bool> never{false};
        if (auto mined = mine_block_proof(block, never); !mined)
            co_return std::unexpected(pow::PowProducerError::worker_failed(mined.error()));
        co_return std::move(block);
    }
    // The block moves into the job and back out when it succeeds.
    auto shared = std::make_shared<Block>(std::move(block));
    // Named, not temporaries of the co_await expression: g++ 12 can destroy
    // such temporaries twice.
    pow::PowJob job = [shared](const std::atomic<bool>& cancel) { return mine_block_proof(*shared, cancel); };
    runtime::Semaphore budget = pow::producer_budget();
    auto done = co_await pow::run_pow_job(std::move(budget), std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*shared);
}

}  // namespace korvane::relay::wire
