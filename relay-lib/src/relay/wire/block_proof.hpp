// The digests and the proof of work of a routed block, hashed from the
// block's own fields (of an owned record, or as they lie in a received
// buffer: both hash the same): the proof-of-work challenge, so that a nonce
// proves work for exactly that block, with the check of a received block's
// nonce; and the circuit block digest, which leaves the route out. Mining,
// the envelope checks, the block envelope builder and circuit set-up use it.
#pragma once

#include <expected>
#include <span>
#include <string>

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

// The challenge, difficulty and nonce of a verified block; the difficulty's
// complaint when it cannot be read.
std::expected<BlockProofChallenge, std::string> block_proof_challenge(const BlockView& view);

// Whether the block's nonce meets its difficulty; false when the difficulty
// cannot be read.
bool block_has_valid_proof(const BlockView& view);

// The circuit block digest of an owned block.
pow::CircuitBlockDigest routed_block_circuit_digest(const Block& block);

// The circuit block digest of a verified block; the difficulty's complaint
// when it cannot be read.
std::expected<pow::CircuitBlockDigest, std::string> block_view_circuit_digest(const BlockView& view);

// The circuit block digest of received block bytes, verified first with
// depth 64, 1,000,000 tables and 2 GiB; a refused buffer gives the
// verifier's text.
std::expected<pow::CircuitBlockDigest, std::string> envelope_block_circuit_digest(std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::wire
