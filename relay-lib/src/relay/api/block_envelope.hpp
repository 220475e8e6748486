// Wrapping an owned routed block in a wire envelope ready to send: signed by
// the local identity (with a command signature for relay commands) or left
// unsigned, after checking that what is signed is the block the caller
// meant: its author, its size and its proof of work. Session sends and the
// proof-of-work producer's mine-and-send step use it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "relay/crypto/identity_key.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/wire/routed_block.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::relay::api {

inline constexpr std::uint32_t max_envelope_ttl = 172'800;

// What a mining job found: the block as it was mined, with its proof. Kept
// apart from the block that is finally sent, so that packaging cannot change
// what the proof was found for.
struct MinedBlock {
    wire::Block block;
    std::uint64_t nonce = 0;
    pow::Difficulty difficulty;
};

struct EnvelopeOptions {
    std::optional<std::string> target = {};  // written only for a block without route
    std::optional<std::uint16_t> command = {};
    bool skip_signing = false;
    std::optional<std::uint32_t> ttl = {};  // lowered to 172,800
};

struct BlockEnvelopeError {
    enum class Kind : std::uint8_t {
        CommandNeedsSigning,
        AuthorMismatch,
        Encode,         // detail: the block builder's text
        BlockTooLarge,  // length
        CapacityOverflow,
        MissingProofOfWork,
        MinedBlockRead,  // detail: the block reader's text
        MinedFieldsDiffer,
        MinedProofDiffers,
    };

    Kind kind;
    std::string detail{};
    std::uint64_t length = 0;

    friend bool operator==(const BlockEnvelopeError&, const BlockEnvelopeError&) = default;
};

std::string message(const BlockEnvelopeError& error);

// Signed envelopes are checked by reading the serialized block back and
// verifying its proof of work.
std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> build_block_envelope(
    const crypto::IdentityKey& identity, const wire::Block& block, const EnvelopeOptions& options);

// Signed envelopes of `block` are checked against the mined block field by
// field: the serialized bytes must carry exactly the mined block, nonce and
// difficulty.
std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> build_mined_block_envelope(
    const crypto::IdentityKey& identity, const wire::Block& block, const MinedBlock& mined,
    const EnvelopeOptions& options);

// The length of the signed envelope `build_mined_block_envelope` makes of
// `block` under `ttl` and no command: the block must carry its route ("signed
// routed packet has no outer hop" otherwise); a block the builder cannot
// encode fails with the builder's text. The nonce does not change it.
std::expected<std::uint64_t, std::string> routed_block_wire_size(const wire::Block& block, std::uint32_t ttl);

}  // namespace korvane::relay::api
