#include "relay/wire/block_proof.hpp"

#include "relay/pow/proof.hpp"

namespace korvane::relay::wire {

pow::PowChallenge block_pow_challenge(const Block& block) {
    pow::PowChallengeBuilder builder(block.index, block.difficulty, block.prev_hash, block.timestamp, block.data,
                                     block.pub_key, block.route.size());
    for (const auto& entry : block.route)
        builder.add_route_entry(entry);
    return builder.finish();
}

std::optional<BlockProofChallenge> block_proof_challenge(const BlockView& view) {
    auto difficulty = view.difficulty();
    if (!difficulty) return std::nullopt;
    pow::PowChallengeBuilder builder(view.index(), *difficulty, view.prev_hash(), view.timestamp(), view.data(),
                                     view.pub_key(), view.route_count());
    for (std::size_t i = 0; i < view.route_count(); ++i)
        builder.add_route_entry(view.route_entry(i));
    return BlockProofChallenge{builder.finish(), *difficulty, view.nonce()};
}

bool block_has_valid_proof(const BlockView& view) {
    const auto challenge = block_proof_challenge(view);
    return challenge && pow::verify_proof_of_work(challenge->challenge, challenge->difficulty, challenge->nonce);
}

}  // namespace korvane::relay::wire
