// Mining the proof of an owned routed block: its challenge hashed from the
// block's fields, and the nonce search that fills in `nonce`.
#pragma once

#include <atomic>
#include <expected>

#include "relay/pow/challenge.hpp"
#include "relay/pow/proof.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::pow {

PowChallenge block_pow_challenge(const wire::Block& block);

// Fills in the block's nonce. A run that ends without a proof (cancelled,
// a hashing error, the nonce space spent, an invalid difficulty) leaves the
// block untouched and says why: a block is never handed on with a nonce
// that does not verify.
std::expected<void, MiningError> mine_block_proof(wire::Block& block, const std::atomic<bool>& cancel);

}  // namespace korvane::relay::pow
