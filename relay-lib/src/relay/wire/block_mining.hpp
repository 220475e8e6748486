// Mining the proof of an owned routed block: the nonce search that fills in
// its `nonce`, on the calling thread or as a job of the process-wide
// proof-of-work producer. Awaited by the relay client's send paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "relay/pow/producer.hpp"
#include "relay/pow/proof.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {

// Fills in the block's nonce. A run that ends without a proof (cancelled,
// a hashing error, the nonce space spent, an invalid difficulty) leaves the
// block untouched and says why: a block is never handed on with a nonce
// that does not verify.
std::expected<void, pow::MiningError> mine_block_proof(Block& block, const std::atomic<bool>& cancel);

// A proof this cheap is mined on the calling task: an express proof of a
// few bits over a small block is some microseconds of hashing, and the hop
// to the blocking pool and back (two thread wake-ups) costs several times
// that for every message sent. Harder proofs and larger blocks stay off the
// event loop, as jobs under the producer's budget.
inline constexpr std::uint8_t kInlineProofBits = 6;
inline constexpr std::size_t kInlineBlockBytes = 16 * 1024;
bool mines_inline(const pow::Difficulty& difficulty, std::size_t data_bytes);

// Mines `block`, inline when `mines_inline` says so, else on the blocking
// pool under the producer's process budget; completes with the block, its
// nonce filled in.
platform::runtime::Task<std::expected<Block, pow::PowProducerError>> mine_proof_of_work(Block block);

}  // namespace korvane::relay::wire
