/*
 * Hashes an owned block's fields into its challenge, searches for a nonce and stores it in the
 * block.
 */
#include "relay/pow/block_mining.hpp"

namespace korvane::relay::pow {

PowChallenge block_pow_challenge(const wire::Block& block) {
    PowChallengeBuilder builder(block.index, block.difficulty, block.prev_hash, block.timestamp, block.data,
                                block.pub_key, block.route.size());
    for (const auto& entry : block.route) {
        builder.add_route_entry(entry);
    }
    return builder.finish();
}

std::expected<void, MiningError> mine_block_proof(wire::Block& block, const std::atomic<bool>& cancel) {
    const auto nonce = mine_proof(block.difficulty, block_pow_challenge(block), cancel);
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    // The nonce is not an input of the challenge, so storing it leaves the mined challenge
    // unchanged.
    block.nonce = *nonce;
    return {};
}

}  // namespace korvane::relay::pow
