// The proof of work of a routed block: its challenge, hashed from the
// block's own fields (of an owned record, or as they lie in a received
// buffer: both hash the same), so that a nonce proves work for exactly that
// block; and the check of a received block's nonce. Mining, the envelope
// checks and the block envelope builder use it.
#pragma once

#include <optional>

#include "relay/pow/challenge.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {

// The challenge of an owned block, as mining and re-checking it use it.
pow::PowChallenge block_pow_challenge(const Block& block);

struct BlockProofChallenge {
    pow::PowChallenge challenge;
    Difficulty difficulty;
    std::uint64_t nonce = 0;
};

// The challenge, difficulty and nonce of a verified block; nothing when its
// difficulty cannot be read.
std::optional<BlockProofChallenge> block_proof_challenge(const BlockView& view);

// Whether the block's nonce meets its difficulty; false when the difficulty
// cannot be read.
bool block_has_valid_proof(const BlockView& view);

}  // namespace korvane::relay::wire
