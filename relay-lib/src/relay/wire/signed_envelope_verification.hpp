// The check every received routed envelope passes before it is used: the
// block's author signed the envelope, the signature covers the block, a
// command (if any) is signed by that same identity, and the block carries
// its proof of work. The envelope decoders of the client call it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::wire {

// Whether a verified envelope carried a command (its signature checked).
enum class CommandState : std::uint8_t { VerifiedCommand = 1, NoCommand = 2 };

struct VerifiedSignedEnvelope {
    EnvelopeView envelope;
    crypto::ParsedPublicKey signer;
    crypto::Blake3Digest block_digest;  // BLAKE3 of the envelope's data
    CommandState command_state;
};

struct SignedEnvelopeError {
    enum class Kind : std::uint8_t {
        Serializer,  // detail: the envelope reader's text
        Block,       // detail: the block reader's text
        AuthorMismatch,
        InvalidSignerKey,  // detail: the key as quoted; reason: the parser's text
        SignatureLength,   // length
        InvalidSignature,
        InvalidCommandSigner,  // reason: the parser's text for `cpub`
        CommandSignatureLength,
        CommandSignature,
        MissingProofOfWork,
    };

    Kind kind;
    std::string detail{};
    std::string reason{};
    std::uint64_t length = 0;

    friend bool operator==(const SignedEnvelopeError&, const SignedEnvelopeError&) = default;
};

std::string message(const SignedEnvelopeError& error);

// Checks in a fixed order so that the cheapest refusals come first and the
// proof of work, the costliest check, comes last.
std::expected<VerifiedSignedEnvelope, SignedEnvelopeError> verify_signed_envelope(
    std::span<const std::uint8_t> envelope_bytes);

}  // namespace korvane::relay::wire
