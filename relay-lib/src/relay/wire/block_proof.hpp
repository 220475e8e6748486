// The proof-of-work check of a received routed block: the challenge is
// hashed from the block's own fields as they lie in the buffer, so a nonce
// proves work for exactly that block.
#pragma once

#include <optional>

#include "relay/pow/challenge.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {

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
