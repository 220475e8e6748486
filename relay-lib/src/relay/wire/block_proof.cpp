#include "relay/wire/block_proof.hpp"

#include "relay/pow/proof.hpp"

namespace korvane::relay::wire {

namespace {

// The limits a block is verified under before its circuit digest is taken.
constexpr korvane::wire::VerifyLimits kCircuitDigestLimits{
    .max_depth = 64, .max_tables = 1'000'000, .max_apparent_size = korvane::wire::kMaxBufferBytes};

}  // namespace

pow::PowChallenge block_pow_challenge(const Block& block) {
    pow::PowChallengeBuilder builder(block.index, block.difficulty, block.prev_hash, block.timestamp, block.data,
                                     block.pub_key, block.route.size());
    for (const auto& entry : block.route)
        builder.add_route_entry(entry);
    return builder.finish();
}

std::expected<BlockProofChallenge, std::string> block_proof_challenge(const BlockView& view) {
    auto difficulty = view.difficulty();
    if (!difficulty) return std::unexpected(std::move(difficulty.error()));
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

pow::CircuitBlockDigest routed_block_circuit_digest(const Block& block) {
    return pow::circuit_block_digest(block.index, block.difficulty, block.prev_hash, block.timestamp, block.data,
                                     block.pub_key);
}

std::expected<pow::CircuitBlockDigest, std::string> block_view_circuit_digest(const BlockView& view) {
    const auto difficulty = view.difficulty();
    if (!difficulty) return std::unexpected(difficulty.error());
    return pow::circuit_block_digest(view.index(), *difficulty, view.prev_hash(), view.timestamp(), view.data(),
                                     view.pub_key());
}

std::expected<pow::CircuitBlockDigest, std::string> envelope_block_circuit_digest(std::span<const std::uint8_t> bytes) {
    const auto view = verify_envelope_block(bytes, kCircuitDigestLimits);
    if (!view) return std::unexpected(view.error().message());
    return block_view_circuit_digest(*view);
}

}  // namespace korvane::relay::wire
